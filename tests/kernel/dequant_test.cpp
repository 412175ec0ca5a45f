/*
 * Checks codebook dequantization against hand-worked tables. dequant_codebook maps each stored
 * code through the codebook of its group, and codebook_lookup maps codes through one shared
 * codebook or one per element position. Each Case carries either the expected values or the exact
 * failure text, and the loop checks whichever is set.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/kernel/ops/dequant.hpp"

namespace vemo {
namespace {

// One call of dequant_codebook: codes stored row by row, groups*kc codebook entries, and either
// the expected result or the failure.
struct Case {
  const char* name;
  std::vector<std::uint8_t> codes;
  std::vector<float> codebook;
  std::uint64_t groups, group_rows, cols, kc, rows;
  std::vector<float> out;  // expected values, or empty when text is set
  const char* text;        // expected failure text, or nullptr
};

TEST(DequantCodebook, CasesAndFailures) {
  // In "group per row", row 1 reads its own codebook {10, 11}, so its code 0 gives 10. The output
  // never holds more than the stored groups*group_rows rows. "short codes" also has a short
  // codebook, so the indices length is checked first. In "wrapping group count", 2^63*2 would wrap
  // to 0 and match the empty codes, yet a mismatch is still reported.
  const Case cases[] = {
      {"one group", {0, 1, 1, 0}, {-1, 2}, 1, 2, 2, 2, 2, {-1, 2, 2, -1}, nullptr},
      {"group per row", {1, 0, 0, 1}, {0, 1, 10, 11}, 2, 1, 2, 2, 2, {1, 0, 10, 11}, nullptr},
      {"padded row dropped", {0, 1, 1, 0, 1, 1, 0, 0}, {5, 6}, 1, 4, 2, 2, 3, {5, 6, 6, 5, 6, 6}, nullptr},
      {"rows beyond the groups", {1, 0}, {5, 6}, 1, 1, 2, 2, 9, {6, 5}, nullptr},
      {"eight-bit entries", {255, 0}, std::vector<float>(256, 0.0f), 1, 1, 2, 256, 1, {0, 0}, nullptr},
      {"no groups", {}, {}, 0, 3, 3, 4, 3, {}, nullptr},
      {"no group rows", {}, {1, 2}, 1, 0, 3, 2, 3, {}, nullptr},
      {"no cols", {}, {1, 2}, 1, 3, 0, 2, 3, {}, nullptr},
      {"index equal to kc", {0, 4}, {1, 2, 3, 4}, 1, 1, 2, 4, 1, {}, "quant: index 4 >= kc 4"},
      {"index 255", {3, 255, 1}, std::vector<float>(16, 1.0f), 1, 1, 3, 16, 1, {}, "quant: index 255 >= kc 16"},
      {"first bad index in storage order", {1, 0, 7, 9}, std::vector<float>(8, 1.0f), 2, 1, 2, 4, 2, {},
       "quant: index 7 >= kc 4"},
      {"kc zero", {0}, {}, 1, 1, 1, 0, 1, {}, "quant: index 0 >= kc 0"},
      {"short codes", {0, 1, 1}, {1}, 1, 2, 2, 2, 2, {}, "shape mismatch: dequant indices length mismatch"},
      {"codebook short", {0, 1, 1, 0}, {1}, 1, 2, 2, 2, 2, {}, "quant: dequant codebook length mismatch"},
      {"wrapping group count", {}, {}, 1ULL << 63, 2, 1, 0, 0, {}, "shape mismatch: dequant indices length mismatch"},
  };
  for (const Case& c : cases) {
    const auto r = dequant_codebook(c.codes, c.codebook, c.groups, c.group_rows, c.cols, c.kc, c.rows);
    if (c.text == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

TEST(CodebookLookup, OneCodebookForAllColumnsOrOnePerColumn) {
  const std::vector<std::uint8_t> codes{3, 0, 1, 2, 3};
  const std::vector<float> table{-1.5f, 0.25f, 2.0f, 7.0f,   // column 0 (or the only codebook)
                                 10.0f, 11.0f, 12.0f, 13.0f,  // column 1
                                 20.0f, 21.0f, 22.0f, 23.0f,  // column 2
                                 30.0f, 31.0f, 32.0f, 33.0f,  // column 3
                                 40.0f, 41.0f, 42.0f, 43.0f};
  std::vector<float> out(codes.size());
  codebook_lookup(codes, table.data(), 0, out.data());
  EXPECT_EQ(out, (std::vector<float>{7.0f, -1.5f, 0.25f, 2.0f, 7.0f}));
  // With 0, every code indexes table directly. With 4, element i reads table[i*4 + code], so
  // element 2 with code 1 gives table[9] = 21.
  codebook_lookup(codes, table.data(), 4, out.data());
  EXPECT_EQ(out, (std::vector<float>{7.0f, 10.0f, 21.0f, 32.0f, 43.0f}));
}

}  // namespace
}  // namespace vemo
