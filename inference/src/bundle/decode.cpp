/*
 * Turns little-endian f32 and f16 tensor bytes into floats. decode_f32 and decode_f16 first check
 * the byte length with check_raw_length, then size a vector to the value count and fill it through
 * the _into decoders, which trust the caller's span lengths. On x86 hosts whose CPU reports F16C,
 * halves are widened in hardware; elsewhere f16_to_f32 converts each half bit by bit.
 */
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEMO_HAVE_F16C_PATH 1
#endif

#include "decode_into.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/sys/cpu.hpp"

namespace vemo {
namespace {

inline std::uint16_t load_u16_le(const std::uint8_t* p) {
  // Low byte first, so the result does not depend on host byte order.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Read only on a big-endian host; a little-endian one copies the bytes as they are.
[[maybe_unused]] inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

#ifdef VEMO_HAVE_F16C_PATH
__attribute__((target("f16c"))) void halves_to_floats_f16c(const std::uint8_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  // Each step reads 16 bytes and writes 8 floats; memcpy avoids alignment demands. For n = 11, 8
  // values go here and 3 go to the tail loop.
  for (; i + 8 <= n; i += 8) {
    __m128i h;
    std::memcpy(&h, in + 2 * i, sizeof h);
    const __m256 f = _mm256_cvtph_ps(h);
    std::memcpy(out + i, &f, sizeof f);
  }
  for (; i < n; ++i) {
    const __m128i h = _mm_cvtsi32_si128(load_u16_le(in + 2 * i));
    out[i] = _mm_cvtss_f32(_mm_cvtph_ps(h));
  }
}
#endif

}  // namespace

float f16_to_f32(std::uint16_t h) {
  const std::uint32_t s = h & 0x8000u;
  const std::uint32_t e = h & 0x7C00u;
  const std::uint32_t m = h & 0x3FFu;
  const auto exponent = [](std::uint32_t x) { return x << 23; };
  std::uint32_t bits = 0;
  // Keeps the sign of zero: 0x8000 becomes 0x80000000, which is -0.0.
  if ((h & 0x7FFFu) == 0) {
    bits = std::uint32_t{h} << 16;
  } else if (e == 0x7C00u && m != 0) {
    // A NaN keeps its payload and gets the quiet bit.
    bits = (s << 16) | exponent(255) | (1u << 22) | (m << 13);
  } else if (e == 0x7C00u) {
    bits = (s << 16) | exponent(255);
  } else if (e != 0) {
    // Rebiases the exponent from 15 to 127: 0x3C00 (1.0) gives 0x07800000 + 0x38000000 =
    // 0x3F800000.
    bits = (s << 16) + ((h & 0x7FFFu) << 13) + exponent(112);
  } else {
    // Normalises a subnormal: for m = 1, z = 15 and the exponent becomes 103, which is 2^-24.
    const auto z = static_cast<std::uint32_t>(std::countl_zero(static_cast<std::uint16_t>(m)));
    bits = (((s << 16) | exponent(118)) - exponent(z)) | ((m << (z + 8)) & 0x7FFFFFu);
  }
  return std::bit_cast<float>(bits);
}

void decode_f32_into(std::span<const std::uint8_t> bytes, std::span<float> out) {
  if constexpr (std::endian::native == std::endian::little) {
    // The guard skips memcpy on an empty span, whose data may be null.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size_bytes());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_u32_le(bytes.data() + 4 * i));
  }
}

void decode_f16_into(std::span<const std::uint8_t> bytes, std::span<float> out) {
#ifdef VEMO_HAVE_F16C_PATH
  if (sys::cpu_features().f16c) {
    halves_to_floats_f16c(bytes.data(), out.data(), out.size());
    return;
  }
#endif
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f16_to_f32(load_u16_le(bytes.data() + 2 * i));
}

Status check_raw_length(std::span<const std::uint8_t> bytes, bool f32) {
  if (f32 && bytes.size() % 4 != 0) return fail(ErrorKind::Format, "f32 byte length not aligned");
  if (!f32 && bytes.size() % 2 != 0) return fail(ErrorKind::Format, "f16 byte length odd");
  return {};
}

Result<std::vector<float>> decode_f32(std::span<const std::uint8_t> bytes) {
  if (Status s = check_raw_length(bytes, true); !s) return fail(std::move(s.error()));
  std::vector<float> out(bytes.size() / 4);
  decode_f32_into(bytes, out);
  return out;
}

Result<std::vector<float>> decode_f16(std::span<const std::uint8_t> bytes) {
  if (Status s = check_raw_length(bytes, false); !s) return fail(std::move(s.error()));
  std::vector<float> out(bytes.size() / 2);
  decode_f16_into(bytes, out);
  return out;
}

}  // namespace vemo
