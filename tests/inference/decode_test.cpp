/*
 * Checks the half-to-float conversion on chosen halves, then on every half against the exact value
 * formula. Then checks decode_f16 and decode_f32, which turn little-endian byte buffers into
 * floats. ForcedCpuFeatures switches the F16C path on or off for the span of one decode, so the
 * processor's conversion and the bit rule can be compared half by half.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "forced_cpu.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/sys/cpu.hpp"

namespace vemo {
namespace {

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// All 65536 halves in order, low byte first, so element h of a decoded result is half h.
std::vector<std::uint8_t> every_half() {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t h = 0; h < 65536; ++h) {
    bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return bytes;
}

TEST(F16ToF32, KnownHalves) {
  const struct {
    std::uint16_t half;
    std::uint32_t bits;
  } cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000},  // zeros keep their sign
      {0x3C00, 0x3F800000}, {0xC000, 0xC0000000}, {0x7BFF, bits_of(65504.0f)},
      {0x0001, bits_of(0x1p-24f)}, {0x03FF, bits_of(1023 * 0x1p-24f)}, {0x8200, bits_of(-0x1p-15f)},
      {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},
      {0x7E00, 0x7FC00000}, {0x7C01, 0x7FC02000}, {0xFD55, 0xFFEAA000},  // NaN: quiet bit set, payload kept
  };
  for (const auto& c : cases) EXPECT_EQ(bits_of(f16_to_f32(c.half)), c.bits) << std::hex << c.half;
}

TEST(F16ToF32, EveryNumberIsConvertedExactly) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const std::uint32_t e = (h >> 10) & 0x1F, m = h & 0x3FF;
    if (e == 0x1F) continue;
    // A subnormal is m·2^-24 and a normal is (1024 + m)·2^(e-25); for 0x3C00, e = 15 and m = 0
    // give 1024·2^-10 = 1. Every half fits exactly in a float, so comparing in double is exact.
    const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, static_cast<int>(e) - 25);
    const double expected = (h & 0x8000) ? -magnitude : magnitude;
    ASSERT_EQ(static_cast<double>(f16_to_f32(static_cast<std::uint16_t>(h))), expected) << std::hex << h;
  }
}

TEST(DecodeF16, ProcessorConversionAndBitRuleAgreeOnEveryHalf) {
  if (!sys::cpu_features().f16c) GTEST_SKIP() << "this processor has no F16C";
  const std::vector<std::uint8_t> bytes = every_half();
  const auto decoded = [&](bool f16c) {
    const test_support::ForcedCpuFeatures force({.avx2 = false, .fma = false, .f16c = f16c});
    return decode_f16(bytes);
  };
  const auto hardware = decoded(true);
  const auto rule = decoded(false);
  ASSERT_TRUE(hardware && rule);
  ASSERT_EQ(hardware->size(), 65536u);
  for (std::uint32_t h = 0; h < 65536; ++h) {
    // Comparing bit patterns rather than values makes NaN payloads and signed zeros count too.
    ASSERT_EQ(bits_of((*hardware)[h]), bits_of((*rule)[h])) << std::hex << h;
    ASSERT_EQ(bits_of((*rule)[h]), bits_of(f16_to_f32(static_cast<std::uint16_t>(h)))) << std::hex << h;
  }
}

TEST(DecodeF16, OddLengthsFailEmptyGivesNothing) {
  for (bool f16c : {false, true}) {
    // On a processor without F16C, both passes use the bit rule.
    const test_support::ForcedCpuFeatures force({.avx2 = false, .fma = false, .f16c = f16c && sys::cpu_features().f16c});
    EXPECT_EQ(decode_f16(std::vector<std::uint8_t>(3)).error().text(), "format: f16 byte length odd");
    EXPECT_TRUE(decode_f16({})->empty());
    // Lengths around the eight-at-a-time step.
    const std::vector<std::uint8_t> nine{0x00, 0x3C, 0x00, 0x40, 0x00, 0x42, 0x00, 0x44, 0x00,
                                         0x45, 0x00, 0x46, 0x00, 0x47, 0x00, 0x48, 0x80, 0x48};
    // Eighteen bytes make nine halves, one past an eight-wide step. The last, 0x4880, has e = 18
    // and m = 128, so (1024 + 128)·2^-7 = 9.
    EXPECT_EQ(*decode_f16(nine), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

// The signalling NaN comes back with its quiet bit still clear, and byte counts that are not a
// multiple of four are refused.
TEST(DecodeF32, LittleEndianBitsCopiedUnchanged) {
  const std::vector<std::uint8_t> bytes{0x00, 0x00, 0x80, 0x3F, 0x01, 0x00, 0xA0, 0x7F};  // 1.0, a signalling NaN
  const auto out = decode_f32(bytes);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(bits_of((*out)[0]), 0x3F800000u);
  EXPECT_EQ(bits_of((*out)[1]), 0x7FA00001u);
  for (std::size_t n : {1u, 2u, 6u})
    EXPECT_EQ(decode_f32(std::vector<std::uint8_t>(n)).error().text(), "format: f32 byte length not aligned") << n;
  EXPECT_TRUE(decode_f32({})->empty());
}

}  // namespace
}  // namespace vemo
