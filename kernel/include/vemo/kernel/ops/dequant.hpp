#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// Looks every index up in its group's codebook. codes: groups x group_rows x cols;
// codebook: groups x kc. The result is cut to rows x cols values when the groups cover
// more rows than that (a padded last group).
Result<std::vector<float>> dequant_codebook(std::span<const std::uint8_t> codes, std::span<const float> codebook,
                                            std::uint64_t groups, std::uint64_t group_rows, std::uint64_t cols,
                                            std::uint64_t kc, std::uint64_t rows);

}  // namespace vemo
