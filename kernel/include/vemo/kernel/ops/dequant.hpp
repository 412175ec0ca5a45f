#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// The one codebook lookup: out[j] = table[j * col_stride + codes[j]] for every j. With
// col_stride 0 every column reads one codebook; with col_stride = its entry count, column j
// reads the j-th of consecutive codebooks. Indices are not checked: the caller knows them to
// be below the entry count.
void codebook_lookup(std::span<const std::uint8_t> codes, const float* table, std::uint64_t col_stride,
                     float* out);

// Looks every index up in its group's codebook. codes: groups x group_rows x cols;
// codebook: groups x kc. The result is cut to rows x cols values when the groups cover
// more rows than that (a padded last group).
Result<std::vector<float>> dequant_codebook(std::span<const std::uint8_t> codes, std::span<const float> codebook,
                                            std::uint64_t groups, std::uint64_t group_rows, std::uint64_t cols,
                                            std::uint64_t kc, std::uint64_t rows);

}  // namespace vemo
