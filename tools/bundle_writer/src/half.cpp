#include <bit>
#include <cmath>

#include "vemo/inference/bundle.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo::tools {

std::uint16_t f32_to_f16(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) return sign | 0x7E00u | ((abs >> 13) & 0x3FFu);  // NaN
  if (abs >= 0x477FF000u) return sign | 0x7C00u;                         // rounds past 65504
  if (abs < 0x38800000u) {
    // Below the smallest normal half: a multiple of 2^-24, ties to even.
    const float scaled = std::bit_cast<float>(abs) * 16777216.0f;
    return sign | static_cast<std::uint16_t>(std::nearbyint(scaled));
  }
  const std::uint32_t rounded = abs + 0xFFFu + ((abs >> 13) & 1u);
  return sign | static_cast<std::uint16_t>((rounded - 0x38000000u) >> 13);
}

float round_to_f16(float value) {
  const std::uint16_t h = f32_to_f16(value);
  // Widening is exact; reuse the reader's rule so both sides agree by construction.
  return f16_to_f32(h);
}

}  // namespace vemo::tools
