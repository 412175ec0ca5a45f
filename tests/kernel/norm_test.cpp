/*
 * Checks the RMS norm kernels and the gated activations against worked values and against scalar
 * loops written here, comparing bits rather than tolerances. An input longer than the weight is
 * treated as rows of the weight's length, each normalised alone. The loop tests run twice: once on
 * the default path and once with test_support::ForcedCpuFeatures alive, labelled scalar in the
 * trace, so both paths must give identical bits. Shape errors are checked for exact text, and the
 * _into forms must leave a wrong-length output untouched. The activation tests check gelu_tanh,
 * swiglu and geglu the same way, including writing the result back into the gate buffer.
 */
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "forced_cpu.hpp"
#include "reference.hpp"
#include "vemo/kernel/ops/activation.hpp"
#include "vemo/kernel/ops/norm.hpp"
#include "vemo/sys/cpu.hpp"

namespace vemo {
namespace {

using Norm = Result<std::vector<float>> (*)(std::span<const float>, std::span<const float>, float);

// Mean square of {3, 4} is (9 + 16) / 2 = 12.5, so inv = 1 / sqrt(12.5 + 1e-6) ≈ 0.28284 and the
// outputs are about 0.8485 and 1.1314.
TEST(RmsNorm, WorkedExample) {
  const std::vector<float> y = rms_norm(std::vector<float>{3, 4}, std::vector<float>{1, 1}, 1e-6f).value();
  EXPECT_FLOAT_EQ(y[0], 0.8485281f);
  EXPECT_FLOAT_EQ(y[1], 1.1313708f);
  // The bit check requires each output to equal x times one shared reciprocal, with eps added
  // inside the root.
  const float inv = 1.0f / std::sqrt(12.5f + 1e-6f);
  EXPECT_TRUE(ref::same_bits(y, std::vector<float>{3 * inv, 4 * inv}));
}

// Here x holds two rows of two. The Gemma form scales by (1 + w): zero weights must give the plain
// norm with unit weights, and unit weights must exactly double it, because multiplying by 2 is
// exact.
TEST(RmsNorm, GemmaScalingIsOnePlusWeight) {
  const std::vector<float> x{3, 4, -1.5f, 0.25f};
  const std::vector<float> plain = rms_norm(x, std::vector<float>{1, 1}, 1e-6f).value();
  EXPECT_TRUE(ref::same_bits(rms_norm_gemma(x, std::vector<float>{0, 0}, 1e-6f).value(), plain));
  std::vector<float> twice = plain;
  for (float& v : twice) v *= 2;
  EXPECT_TRUE(ref::same_bits(rms_norm_gemma(x, std::vector<float>{1, 1}, 1e-6f).value(), twice));
}

// Weights of length 3 split six values into two rows, so normalising the joined buffer must equal
// normalising each row alone.
TEST(RmsNorm, RowsAreIndependentAndZerosStayZero) {
  const std::vector<float> w{0.5f, -2.0f, 1.5f};
  for (Norm norm : {Norm{rms_norm}, Norm{rms_norm_gemma}}) {
    const std::vector<float> a{1, 2, 3}, b{-40, 0.5f, 7};
    std::vector<float> both = a;
    both.insert(both.end(), b.begin(), b.end());
    std::vector<float> separate = norm(a, w, 1e-6f).value();
    const std::vector<float> second = norm(b, w, 1e-6f).value();
    separate.insert(separate.end(), second.begin(), second.end());
    EXPECT_TRUE(ref::same_bits(norm(both, w, 1e-6f).value(), separate));

    // A zero row gives zeros because eps keeps the root positive: inv = 1 / sqrt(1e-6) = 1000, and
    // 0 * 1000 = 0.
    EXPECT_EQ(norm(std::vector<float>{0, 0, 0}, w, 1e-6f).value(), std::vector<float>(3, 0.0f));
    // Empty x is zero rows and succeeds, unlike an empty weight, which the failure test refuses.
    EXPECT_TRUE(norm({}, w, 1e-6f).value().empty());
    // An infinity flows through without a failure: inv is 0, so it becomes NaN and the rest 0.
    const std::vector<float> with_inf = norm(std::vector<float>{INFINITY, 1, 2}, w, 1e-6f).value();
    EXPECT_TRUE(std::isnan(with_inf[0]));
    EXPECT_EQ(with_inf[1], 0.0f);
    EXPECT_EQ(with_inf[2], 0.0f);
  }
}

// The reference adds squares left to right, rounding each square first. Matching its bits means
// the kernel must keep that order however it spreads rows across lanes or pool tasks.
TEST(RmsNorm, SumOfSquaresRunsInIndexOrder) {
  std::mt19937 rng(21);
  // Row counts below, at and beyond the groups of eight rows and the pool's share of work, and
  // prompt lengths of thousands of rows that the pool cuts into many tasks.
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 3},     {3, 1},     {3, 4},    {3, 7},
                                                        {9, 64},    {3, 1000},  {3, 4099}, {19, 13},
                                                        {128, 1024}, {100, 1024}, {2899, 16}, {4060, 64}};
  for (const bool scalar : {false, true}) {
    std::optional<test_support::ForcedCpuFeatures> force;
    // force exists only during the scalar pass, so the forced features cover every shape in that
    // pass and are released when it ends.
    if (scalar) force.emplace();
    for (const auto& [rows, n] : shapes) {
      const std::vector<float> x = ref::random_floats(rng, rows * n, -30, 30);
      const std::vector<float> w = ref::random_floats(rng, n);
      std::vector<float> plain(x.size()), gemma(x.size());
      for (std::size_t r = 0; r < rows; ++r) {
        float s = 0;
        for (std::size_t j = 0; j < n; ++j) {
          const float sq = x[r * n + j] * x[r * n + j];
          // The square and the sum are separate statements, so each square is rounded before it is
          // added.
          s = s + sq;
        }
        const float inv = 1.0f / std::sqrt(s / static_cast<float>(n) + 1e-6f);
        for (std::size_t j = 0; j < n; ++j) {
          // x is scaled by inv before the weight is applied; in the Gemma form w + 1 is rounded
          // first and then multiplies the scaled x.
          plain[r * n + j] = (x[r * n + j] * inv) * w[j];
          gemma[r * n + j] = (w[j] + 1.0f) * (x[r * n + j] * inv);
        }
      }
      SCOPED_TRACE(testing::Message() << rows << " x " << n << (scalar ? " scalar" : " simd"));
      EXPECT_TRUE(ref::same_bits(rms_norm(x, w, 1e-6f).value(), plain));
      EXPECT_TRUE(ref::same_bits(rms_norm_gemma(x, w, 1e-6f).value(), gemma));
      // In place: the same bits.
      std::vector<float> in_place = x;
      ASSERT_TRUE(rms_norm_into(in_place, w, 1e-6f, in_place).has_value());
      EXPECT_TRUE(ref::same_bits(in_place, plain));
      // in_place is reset from x because the plain run overwrote it.
      in_place = x;
      ASSERT_TRUE(rms_norm_gemma_into(in_place, w, 1e-6f, in_place).has_value());
      EXPECT_TRUE(ref::same_bits(in_place, gemma));
    }
  }
}

TEST(RmsNorm, Failures) {
  // Each pair is refused: 5 is not a multiple of 3, an empty weight is refused even with empty x,
  // 3 values cannot be split by an empty weight, and 2 values are fewer than one row of 3.
  const struct { std::size_t x_len, w_len; } cases[] = {{5, 3}, {0, 0}, {3, 0}, {2, 3}};
  for (const auto& c : cases) {
    const std::vector<float> x(c.x_len, 1.0f), w(c.w_len, 1.0f);
    Result<std::vector<float>> a = rms_norm(x, w, 1e-6f);
    Result<std::vector<float>> b = rms_norm_gemma(x, w, 1e-6f);
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    // The message names the function that was called, so each form reports its own name.
    EXPECT_EQ(a.error().text(), "shape mismatch: rms_norm: x length must be multiple of weight len");
    EXPECT_EQ(b.error().text(), "shape mismatch: rms_norm_gemma: x length must be multiple of weight len");
  }
  // A buffer of the wrong length is refused before anything is written.
  const std::vector<float> x(6, 1.0f), w(3, 1.0f);
  std::vector<float> short_out(5, 7.0f);
  EXPECT_EQ(rms_norm_into(x, w, 1e-6f, short_out).error().text(), "shape mismatch: rms_norm: output length 5 != x length 6");
  EXPECT_EQ(short_out, std::vector<float>(5, 7.0f));
}

TEST(Activation, GeluTanh) {
  // Zero maps to exactly zero, and a large positive input maps to exactly itself.
  EXPECT_EQ(gelu_tanh(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(gelu_tanh(1.0f), 0.8411920f);
  EXPECT_EQ(gelu_tanh(12.0f), 12.0f);
  const float negative = gelu_tanh(-12.0f);
  EXPECT_EQ(negative, 0.0f);  // -0.0 compares equal
  // EXPECT_EQ cannot tell -0.0 from +0.0, so the sign bit is checked separately; the result for
  // -12 must be negative zero.
  EXPECT_TRUE(std::signbit(negative));
  // At -3 the result is negative but small, above -0.01.
  EXPECT_GT(gelu_tanh(-3.0f), -0.01f);
}

TEST(Activation, GatedUnits) {
  // A zero gate gives zero whatever the up value. Worked values: swiglu(1, 2) = sigmoid(1) * 1 * 2
  // ≈ 0.7310586 * 2 = 1.4621172, and geglu(1, 2) = gelu_tanh(1) * 2 ≈ 0.841192 * 2 = 1.682384.
  EXPECT_EQ(swiglu(std::vector<float>{0}, std::vector<float>{5}).value(), std::vector<float>{0});
  EXPECT_FLOAT_EQ(swiglu(std::vector<float>{1}, std::vector<float>{2}).value()[0], 1.4621172f);
  EXPECT_FLOAT_EQ(geglu(std::vector<float>{1}, std::vector<float>{2}).value()[0], 1.6823840f);
  EXPECT_TRUE(swiglu({}, {}).value().empty());
  EXPECT_TRUE(geglu({}, {}).value().empty());

  // Long enough to be spread over the pool; written into the gate itself as well.
  std::mt19937 rng(5);
  const std::vector<float> gate = ref::random_floats(rng, 5000, -8, 8), up = ref::random_floats(rng, 5000, -3, 3);
  const std::vector<float> g = geglu(gate, up).value(), s = swiglu(gate, up).value();
  std::vector<float> g_in_place = gate, s_in_place = gate;
  // Output and gate share one buffer here, and each element must still match the out-of-place
  // result.
  ASSERT_TRUE(geglu_into(g_in_place, up, g_in_place).has_value());
  ASSERT_TRUE(swiglu_into(s_in_place, up, s_in_place).has_value());
  for (std::size_t i = 0; i < gate.size(); ++i) {
    const float want_g = gelu_tanh(gate[i]) * up[i];
    // Sigmoid is written as 1 / (exp(-g) + 1), multiplied by the gate, then by up, each product
    // rounded in that order; all 5000 elements must match these bits.
    const float want_s = ((1.0f / (std::exp(-gate[i]) + 1.0f)) * gate[i]) * up[i];
    ASSERT_TRUE(ref::same_bits(std::span(&g[i], 1), std::span(&want_g, 1))) << i;
    ASSERT_TRUE(ref::same_bits(std::span(&s[i], 1), std::span(&want_s, 1))) << i;
    ASSERT_TRUE(ref::same_bits(std::span(&g_in_place[i], 1), std::span(&want_g, 1))) << i;
    ASSERT_TRUE(ref::same_bits(std::span(&s_in_place[i], 1), std::span(&want_s, 1))) << i;
  }
}

TEST(Activation, LengthMismatch) {
  const std::vector<float> three(3, 1.0f), four(4, 1.0f);
  // Gate and up of different lengths are refused, with the function's name in the text.
  EXPECT_EQ(geglu(three, four).error().text(), "shape mismatch: geglu length mismatch");
  EXPECT_EQ(swiglu(three, four).error().text(), "shape mismatch: swiglu length mismatch");
  std::vector<float> out(4);
  // An output of the wrong length gets the same message as mismatched inputs. Here the inputs
  // agree at 3 but out has 4; in the next check the inputs agree at 4 but out is cut to 3.
  EXPECT_EQ(swiglu_into(three, three, out).error().text(), "shape mismatch: swiglu length mismatch");
  EXPECT_EQ(geglu_into(four, four, std::span(out).first(3)).error().text(), "shape mismatch: geglu length mismatch");
}

}  // namespace
}  // namespace vemo
