#pragma once

// The decoders of raw tensor bytes, writing into storage the caller made. Lengths are checked
// by the caller, with check_raw_length: 4 bytes per float for f32, 2 for halves.

#include <cstdint>
#include <span>

#include "vemo/kernel/error.hpp"

namespace vemo {

Status check_raw_length(std::span<const std::uint8_t> bytes, bool f32);
void decode_f32_into(std::span<const std::uint8_t> bytes, std::span<float> out);
void decode_f16_into(std::span<const std::uint8_t> bytes, std::span<float> out);

}  // namespace vemo
