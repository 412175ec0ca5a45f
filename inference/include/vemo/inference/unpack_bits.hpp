#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// Splits a continuous little-endian bit stream into `count` indices of `bits` bits
// (1, 2, 3, 4 or 8), least significant bit first, one byte per index.
Result<std::vector<std::uint8_t>> unpack_bits(std::span<const std::uint8_t> packed, std::uint64_t count,
                                              std::uint8_t bits);

// The checks of unpack_bits alone: a width it reads, and enough bytes for `count` indices.
Status check_unpack(std::span<const std::uint8_t> packed, std::uint64_t count, std::uint8_t bits);

// Indices first .. first + out.size() - 1 of the stream into out, for a stream that
// check_unpack has passed for at least first + out.size() indices.
void unpack_bits_into(std::span<const std::uint8_t> packed, std::uint64_t first, std::span<std::uint8_t> out,
                      std::uint8_t bits);

}  // namespace vemo
