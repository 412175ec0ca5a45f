#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vemo::tools {

// A codebook of `entries` values fitted to `values` (1-D k-means from quantile starts),
// rounded to halves and sorted.
std::vector<float> fit_codebook(std::vector<float> values, std::uint32_t entries);

// Index of the entry nearest to value in a sorted codebook (the lower one on a tie).
std::uint8_t nearest_entry(std::span<const float> sorted_entries, float value);

// Continuous little-endian bit stream, least significant bit first.
std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> indices, unsigned bits);

}  // namespace vemo::tools
