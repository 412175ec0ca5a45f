#pragma once

// The decoders of raw tensor bytes, writing into storage the caller made. Lengths are checked
// by the caller: 4 bytes per float for f32, 2 for halves.

#include <cstdint>
#include <span>

namespace vemo {

void decode_f32_into(std::span<const std::uint8_t> bytes, std::span<float> out);
void decode_f16_into(std::span<const std::uint8_t> bytes, std::span<float> out);

}  // namespace vemo
