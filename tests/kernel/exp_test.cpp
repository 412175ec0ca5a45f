#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exp_avx2.hpp"
#include "exp_avx512.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

using ExpShifted = void (*)(float* x, std::size_t n, float shift);

// Where a vector form and std::exp part, as "x: got want" lines (at most a few).
std::string disagreements(ExpShifted exp_shifted, const std::vector<float>& scores, float shift) {
  std::vector<float> got = scores;
  exp_shifted(got.data(), got.size(), shift);
  std::string found;
  int shown = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const float want = std::exp(scores[i] - shift);
    if (std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(want)) continue;
    if (shown++ < 5) found += std::to_string(scores[i]) + ": " + std::to_string(got[i]) + " " + std::to_string(want) + "\n";
  }
  return found;
}

// The vector forms the processor has, each with its name.
std::vector<std::pair<const char*, ExpShifted>> vector_forms() {
  std::vector<std::pair<const char*, ExpShifted>> forms;
  if (has_avx512()) forms.emplace_back("avx512", avx512::exp_shifted);
  if (has_avx2_fma()) forms.emplace_back("avx2", avx2::exp_shifted);
  return forms;
}

// The softmax's exponentials equal std::exp one by one, bit for bit, over a sweep of the float
// patterns from 0 down past the last normal result (every 61st pattern, which lands on every
// position of the rounding), with and without a shift, and on the values that take std::exp's
// own route: infinities, NaN, positive differences and results below the normal floats.
TEST(SoftmaxExp, EqualsStdExpBitForBit) {
  if (vector_forms().empty()) GTEST_SKIP() << "the processor lacks AVX2 and FMA";
  std::vector<float> sweep;
  const std::uint32_t lowest = std::bit_cast<std::uint32_t>(-104.0f);
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(-0.0f); bits <= lowest; bits += 61) {
    sweep.push_back(std::bit_cast<float>(bits));
  }
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f,  -0.0f, inf,   -inf,       std::nanf(""), 1e-30f, -1e-45f, 88.0f,
                                      -87.0f, std::nextafter(-87.0f, -inf), -87.5f, -103.9f, -150.0f, 2.5f,
                                      -0.5f, 7.0f,  -7.0f, -1.0f / 32, -3.0f / 32, -0.0625f, -2.0f, -86.9f};
  for (const auto& [name, form] : vector_forms()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(disagreements(form, sweep, 0.0f), "");
    EXPECT_EQ(disagreements(form, sweep, -3.25f), "");
    for (const float shift : {0.0f, 7.0f, -inf, inf, std::nanf("")}) {
      // Lengths past and short of a whole vector, so that the scalar tail is reached too.
      for (std::size_t n : {special.size(), std::size_t{16}, std::size_t{8}, std::size_t{3}}) {
        EXPECT_EQ(disagreements(form, {special.begin(), special.begin() + n}, shift), "") << "shift " << shift;
      }
    }
  }
}

}  // namespace
}  // namespace vemo
