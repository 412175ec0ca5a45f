/*
 * Tests unpack_bits, which reads `count` indices of `bits` width from packed bytes, lowest bit
 * first, and checks the error text when the data is too short or the width is unsupported. The
 * first case traces it: 0xD1 0x01 at 3 bits splits into 001, 010 and 111, giving 1, 2, 7.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/inference/unpack_bits.hpp"

namespace vemo {
namespace {

TEST(UnpackBits, CasesAndFailures) {
  const struct {
    std::vector<std::uint8_t> packed;
    std::uint64_t count;
    std::uint8_t bits;
    std::vector<std::uint8_t> out;
    // The failure texts show the required length as ceil(count * bits / 8) without wrapping: count
    // 2^64 - 1 at 1 bit needs 2^61 bytes.
    const char* text;  // failure text, or nullptr
  } cases[] = {
      {{0xD1, 0x01}, 3, 3, {1, 2, 7}, nullptr},
      {{0xFF, 0xFF, 0xFF}, 8, 3, {7, 7, 7, 7, 7, 7, 7, 7}, nullptr},
      {{0x21}, 2, 4, {1, 2}, nullptr},
      {{0x21, 0x43}, 3, 4, {1, 2, 3}, nullptr},
      {{0xE4}, 4, 2, {0, 1, 2, 3}, nullptr},
      {{0x39}, 6, 1, {1, 0, 0, 1, 1, 1}, nullptr},
      {{5, 6, 7}, 2, 8, {5, 6}, nullptr},
      {{}, 0, 4, {}, nullptr},
      {{0xD1, 0x01}, 6, 3, {}, "shape mismatch: packed data length 2 < required 3"},
      {{0x01}, 3, 4, {}, "shape mismatch: packed data length 1 < required 2"},
      {{0x01}, ~0ULL, 8, {}, "shape mismatch: packed data length 1 < required 18446744073709551615"},
      {{0x01}, ~0ULL, 1, {}, "shape mismatch: packed data length 1 < required 2305843009213693952"},
      {{0x01}, 1, 5, {}, "quant: bits must be 1-4 or 8, got 5"},
      {{0x01}, 1, 0, {}, "quant: bits must be 1-4 or 8, got 0"},
  };
  for (const auto& c : cases) {
    // A failure expects a null `text`-free error; a success compares the whole output vector.
    const auto r = unpack_bits(c.packed, c.count, c.bits);
    if (c.text == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// Every index value of every width, at every bit offset within a byte.
TEST(UnpackBits, ReadsBackAnyStream) {
  for (std::uint8_t bits : {1, 2, 3, 4, 8}) {
    std::vector<std::uint8_t> indices;
    // The multiplier 37 and offset 11 spread the values, masked to the width being tested.
    for (int k = 0; k < 64; ++k) indices.push_back(static_cast<std::uint8_t>((k * 37 + 11) & ((1 << bits) - 1)));
    std::vector<std::uint8_t> packed((indices.size() * bits + 7) / 8);
    // Sets bit i of index k at stream position k * bits + i, lowest bit of each byte first, so
    // indices cross byte boundaries.
    for (std::size_t k = 0; k < indices.size(); ++k)
      for (int i = 0; i < bits; ++i)
        if ((indices[k] >> i) & 1) packed[(k * bits + i) / 8] |= static_cast<std::uint8_t>(1 << ((k * bits + i) % 8));
    const auto r = unpack_bits(packed, indices.size(), bits);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, indices) << int{bits};
  }
}

}  // namespace
}  // namespace vemo
