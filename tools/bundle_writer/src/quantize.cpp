/*
 * Fits small scalar codebooks, maps each value to its nearest entry, and packs the resulting
 * indices into a bit stream; the bundle writer calls them in that order.
 */
#include "quantize.hpp"

#include <algorithm>
#include <cmath>

#include "vemo/tools/bundle_writer.hpp"

namespace vemo::tools {

std::vector<float> fit_codebook(std::vector<float> values, std::uint32_t entries) {
  // With no values or no entries the result is all zeros, which is an empty vector when entries is
  // 0.
  std::vector<float> centres(entries, 0.0f);
  if (values.empty() || entries == 0) return centres;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Each centre starts at the middle of its quantile: with n 10 and 4 entries it takes sorted
  // positions 1, 3, 6 and 8.
  for (std::uint32_t e = 0; e < entries; ++e) centres[e] = values[(2 * e + 1) * n / (2 * std::size_t{entries})];

  for (int iteration = 0; iteration < 12; ++iteration) {
    std::vector<double> sums(entries, 0.0);
    std::vector<std::size_t> counts(entries, 0);
    std::uint32_t e = 0;
    for (float v : values) {
      // Sorted values and sorted centres: the nearest centre only moves up.
      while (e + 1 < entries && std::fabs(centres[e + 1] - v) <= std::fabs(centres[e] - v)) ++e;
      sums[e] += v;
      ++counts[e];
    }
    for (std::uint32_t c = 0; c < entries; ++c)
      if (counts[c] != 0) centres[c] = static_cast<float>(sums[c] / static_cast<double>(counts[c]));
    std::sort(centres.begin(), centres.end());
  }
  // Rounding can merge or reorder neighbours, so the table is sorted again for nearest_entry's
  // binary search.
  for (float& c : centres) c = round_to_f16(c);
  std::sort(centres.begin(), centres.end());
  return centres;
}

std::uint8_t nearest_entry(std::span<const float> sorted_entries, float value) {
  const auto it = std::lower_bound(sorted_entries.begin(), sorted_entries.end(), value);
  std::size_t i = static_cast<std::size_t>(it - sorted_entries.begin());
  // A value above the last entry takes the last index.
  if (i == sorted_entries.size()) return static_cast<std::uint8_t>(i - 1);
  // On a tie the lower entry wins, e.g. entries {0, 2} with value 1 give index 0.
  if (i > 0 && std::fabs(value - sorted_entries[i - 1]) <= std::fabs(sorted_entries[i] - value)) --i;
  return static_cast<std::uint8_t>(i);
}

std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> indices, unsigned bits) {
  // Bit i of index k lands at stream bit k*bits+i; with 3 bits, index 1 holding 5 sets bits 3 and
  // 5 of byte 0.
  std::vector<std::uint8_t> out((indices.size() * bits + 7) / 8, 0);
  for (std::size_t k = 0; k < indices.size(); ++k)
    for (unsigned i = 0; i < bits; ++i)
      if ((indices[k] >> i) & 1u) {
        const std::size_t p = k * bits + i;
        out[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
      }
  return out;
}

}  // namespace vemo::tools
