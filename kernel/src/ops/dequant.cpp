#include "vemo/kernel/ops/dequant.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vemo {
namespace {

// A product too large for 64 bits matches no real list length.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

Result<std::vector<float>> dequant_codebook(std::span<const std::uint8_t> codes, std::span<const float> codebook,
                                            std::uint64_t groups, std::uint64_t group_rows, std::uint64_t cols,
                                            std::uint64_t kc, std::uint64_t rows) {
  const std::uint64_t group_len = saturating_mul(group_rows, cols);
  if (codes.size() != saturating_mul(groups, group_len))
    return fail(ErrorKind::ShapeMismatch, "dequant indices length mismatch");
  if (codebook.size() != saturating_mul(groups, kc))
    return fail(ErrorKind::Quant, "dequant codebook length mismatch");

  std::vector<float> out(codes.size());
  // Lookups go through a full 256-entry table, so that an index past kc reads a filler
  // instead of another group's entries; the loop only notes that it happened.
  std::array<float, 256> table{};
  const std::uint64_t usable = std::min<std::uint64_t>(kc, table.size());
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::copy_n(codebook.data() + g * kc, usable, table.begin());
    const std::uint8_t* in = codes.data() + g * group_len;
    float* dst = out.data() + g * group_len;
    bool out_of_range = false;
    for (std::uint64_t k = 0; k < group_len; ++k) {
      dst[k] = table[in[k]];
      out_of_range |= in[k] >= kc;
    }
    if (out_of_range) {
      const std::uint8_t* bad = std::find_if(in, in + group_len, [kc](std::uint8_t i) { return i >= kc; });
      return fail(ErrorKind::Quant, "index {} >= kc {}", *bad, kc);
    }
  }
  out.resize(std::min<std::uint64_t>(saturating_mul(rows, cols), out.size()));
  return out;
}

}  // namespace vemo
