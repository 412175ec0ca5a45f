/*
 * Turns byte codes into floats by looking each up in a per-group table of kc entries.
 * dequant_codebook checks the code count, the table size and every code against kc before any
 * lookup, then hands each group's codes and table to codebook_lookup, and trims the result to rows
 * x cols.
 */
#include "vemo/kernel/ops/dequant.hpp"

#include <algorithm>

#include "vemo/kernel/shape.hpp"

namespace vemo {

void codebook_lookup(std::span<const std::uint8_t> codes, const float* table, std::uint64_t col_stride,
                     float* out) {
  const std::size_t n = codes.size();
  // With a zero stride one table serves every code; otherwise code j reads its own table starting
  // at j * col_stride.
  if (col_stride == 0) {
    for (std::size_t j = 0; j < n; ++j) out[j] = table[codes[j]];
    return;
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = table[j * col_stride + codes[j]];
}

Result<std::vector<float>> dequant_codebook(std::span<const std::uint8_t> codes, std::span<const float> codebook,
                                            std::uint64_t groups, std::uint64_t group_rows, std::uint64_t cols,
                                            std::uint64_t kc, std::uint64_t rows) {
  const std::uint64_t group_len = shape::saturating_mul(group_rows, cols);
  if (codes.size() != shape::saturating_mul(groups, group_len))
    return fail(ErrorKind::ShapeMismatch, "dequant indices length mismatch");
  if (codebook.size() != shape::saturating_mul(groups, kc))
    return fail(ErrorKind::Quant, "dequant codebook length mismatch");
  // The first index out of range in storage order, before anything is looked up.
  if (const auto bad = std::ranges::find_if(codes, [kc](std::uint8_t i) { return i >= kc; }); bad != codes.end())
    return fail(ErrorKind::Quant, "index {} >= kc {}", *bad, kc);

  std::vector<float> out(codes.size());
  for (std::uint64_t g = 0; g < groups; ++g)
    codebook_lookup(codes.subspan(g * group_len, group_len), codebook.data() + g * kc, 0, out.data() + g * group_len);
  // Trailing values past rows x cols are dropped: 2 groups of 3 rows by 4 cols give 24 values, and
  // rows 5 keeps 20.
  out.resize(std::min<std::uint64_t>(shape::saturating_mul(rows, cols), out.size()));
  return out;
}

}  // namespace vemo
