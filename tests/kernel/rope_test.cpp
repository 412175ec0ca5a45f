/*
 * Checks the rotary position kernels against rotate(), a local step-by-step rotation, and requires
 * equal bits. Pair i of a head is (x[i], x[i + d/2]), and its frequency comes from base and d.
 * rope_half turns every pair of each head, rope_half_partial only the leading rotary_dim block,
 * and rope_half_proportional the first pairs of the full head at the full head's frequencies. The
 * forms that take RopeAngles built by rope_angle_inverses and rope_angles must give the same bits
 * and messages as the forms that compute angles on each call, and every refused shape must leave x
 * unchanged.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference.hpp"
#include "vemo/kernel/ops/rope.hpp"

namespace vemo {
namespace {

// Rotates the pair (a, b) as pair i of a head of d values, step by step.
void rotate(float& a, float& b, std::size_t i, std::size_t d, std::uint64_t pos, float base) {
  // theta = base^(2i/d) and the angle is (1 / theta) * pos, so pair 0 turns by exactly pos
  // radians.
  const float theta = std::pow(base, static_cast<float>(2 * i) / static_cast<float>(d));
  const float angle = (1.0f / theta) * static_cast<float>(pos);
  const float c = std::cos(angle), s = std::sin(angle);
  const float a0 = a, b0 = b;
  // Each of the four products is rounded before the subtraction and addition; the kernels must
  // round in the same order to match.
  const float ca = c * a0, sb = s * b0, sa = s * a0, cb = c * b0;
  a = ca - sb;
  b = sa + cb;
}

std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  // Values step by 0.75 from 0.5, minus 4 at every third index, so the sequence mixes signs: -3.5,
  // 1.25, 2.0, -1.25, and so on.
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f + static_cast<float>(i) * 0.75f - (i % 3 == 0 ? 4.0f : 0.0f);
  return v;
}

TEST(RopeHalf, WorkedExampleAndPositionZero) {
  std::vector<float> x{1, 0};
  // A single pair at position 1 turns (1, 0) by one radian to (cos 1, sin 1) ≈ (0.5403, 0.8415).
  ASSERT_TRUE(rope_half(x, 2, 1, 10000.0f).has_value());
  EXPECT_FLOAT_EQ(x[0], 0.5403023f);
  EXPECT_FLOAT_EQ(x[1], 0.84147096f);

  std::vector<float> y = iota(8);
  // Position 0 is a zero angle, so the values must come back with unchanged bits.
  ASSERT_TRUE(rope_half(y, 4, 0, 10000.0f).has_value());
  EXPECT_TRUE(ref::same_bits(y, iota(8)));
}

TEST(RopeHalf, EveryHeadTurnsItsPairsAlike) {
  const float base = 10000.0f;
  std::vector<float> x = iota(8);
  std::vector<float> want = x;
  // With head_dim 4 the pairs within each head are (0, 2) and (1, 3).
  for (std::size_t head = 0; head < 2; ++head) {
    rotate(want[4 * head + 0], want[4 * head + 2], 0, 4, 3, base);  // angle 3
    rotate(want[4 * head + 1], want[4 * head + 3], 1, 4, 3, base);  // angle (1 / powf(base, 0.5)) * 3
  }
  ASSERT_TRUE(rope_half(x, 4, 3, base).has_value());
  EXPECT_TRUE(ref::same_bits(x, want));

  // Many heads, large positions: the same steps.
  std::vector<float> big = iota(6 * 128), big_want = big;
  for (std::size_t head = 0; head < 6; ++head)
    for (std::size_t i = 0; i < 64; ++i)
      rotate(big_want[128 * head + i], big_want[128 * head + 64 + i], i, 128, 70001, 1e6f);
  ASSERT_TRUE(rope_half(big, 128, 70001, 1e6f).has_value());
  EXPECT_TRUE(ref::same_bits(big, big_want));
}

TEST(RopeHalfPartial, RotatesTheLeadingBlockOnly) {
  // With head_dim 8 and rotary_dim 4, pairs (0, 2) and (1, 3) of each head turn at frequencies
  // from d = 4, while elements 4 to 7 keep their bits.
  std::vector<float> x = iota(16), want = x;
  for (std::size_t head = 0; head < 2; ++head) {
    rotate(want[8 * head + 0], want[8 * head + 2], 0, 4, 5, 500.0f);
    rotate(want[8 * head + 1], want[8 * head + 3], 1, 4, 5, 500.0f);
  }
  ASSERT_TRUE(rope_half_partial(x, 8, 4, 5, 500.0f).has_value());
  EXPECT_TRUE(ref::same_bits(x, want));

  // rotary_dim == head_dim is rope_half; an odd head_dim is fine below it.
  std::vector<float> a = iota(16), b = iota(16);
  ASSERT_TRUE(rope_half_partial(a, 8, 8, 9, 10000.0f).has_value());
  ASSERT_TRUE(rope_half(b, 8, 9, 10000.0f).has_value());
  EXPECT_TRUE(ref::same_bits(a, b));
  std::vector<float> odd = iota(10), odd_want = odd;
  // A five-wide head with rotary_dim 2 turns only the pair (0, 1) of each head, at d = 2.
  for (std::size_t head = 0; head < 2; ++head) rotate(odd_want[5 * head], odd_want[5 * head + 1], 0, 2, 2, 100.0f);
  ASSERT_TRUE(rope_half_partial(odd, 5, 2, 2, 100.0f).has_value());
  EXPECT_TRUE(ref::same_bits(odd, odd_want));
}

TEST(RopeHalfProportional, RotatesTheFirstPairsAtFullHeadFrequencies) {
  // A factor of 0.25 on an 8-wide head turns one pair, (0, 4), using d = 8 rather than a smaller
  // rotary width.
  std::vector<float> quarter = iota(16), quarter_want = quarter;
  for (std::size_t head = 0; head < 2; ++head)
    rotate(quarter_want[8 * head], quarter_want[8 * head + 4], 0, 8, 7, 10000.0f);
  ASSERT_TRUE(rope_half_proportional(quarter, 8, 0.25f, 7, 10000.0f).has_value());
  EXPECT_TRUE(ref::same_bits(quarter, quarter_want));

  std::vector<float> half = iota(8), half_want = half;
  rotate(half_want[0], half_want[4], 0, 8, 7, 10000.0f);
  rotate(half_want[1], half_want[5], 1, 8, 7, 10000.0f);  // exponent 2/8 of the full head
  ASSERT_TRUE(rope_half_proportional(half, 8, 0.5f, 7, 10000.0f).has_value());
  EXPECT_TRUE(ref::same_bits(half, half_want));

  std::vector<float> none = iota(8);
  // A factor of 0.1 turns no pair, so x is left as it was.
  ASSERT_TRUE(rope_half_proportional(none, 8, 0.1f, 7, 10000.0f).has_value());
  EXPECT_TRUE(ref::same_bits(none, iota(8)));

  // A factor of exactly 1, or just above or just below it, must give rope_half's bits.
  for (float near_one : {1.0f, 1.0000001f, 0.9999995f}) {
    std::vector<float> a = iota(8), b = iota(8);
    ASSERT_TRUE(rope_half_proportional(a, 8, near_one, 7, 10000.0f).has_value()) << near_one;
    ASSERT_TRUE(rope_half(b, 8, 7, 10000.0f).has_value());
    EXPECT_TRUE(ref::same_bits(a, b)) << near_one;
  }
}

TEST(Rope, FailuresLeaveXUnchanged) {
  // The rows show the order of the checks. The factor is judged before head_dim (factor 1.5 on an
  // odd head), and rotary_dim before head_dim (6 of 5). rotary_dim equal to head_dim, like factor
  // 1.0, reports rope_half's own messages.
  const struct {
    const char* what;
    std::size_t len;
    Status (*call)(std::span<float>);
    const char* message;
  } cases[] = {
      {"odd head", 6, [](std::span<float> x) { return rope_half(x, 3, 1, 1e4f); },
       "rope_half head_dim must be positive even"},
      {"zero head", 0, [](std::span<float> x) { return rope_half(x, 0, 1, 1e4f); },
       "rope_half head_dim must be positive even"},
      {"x len", 6, [](std::span<float> x) { return rope_half(x, 4, 1, 1e4f); },
       "rope_half x len not divisible by head_dim"},
      {"rotary 0", 8, [](std::span<float> x) { return rope_half_partial(x, 8, 0, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {"rotary 6 of 5", 10, [](std::span<float> x) { return rope_half_partial(x, 5, 6, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {"rotary 10 of 8", 8, [](std::span<float> x) { return rope_half_partial(x, 8, 10, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {"rotary odd", 8, [](std::span<float> x) { return rope_half_partial(x, 8, 3, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {"partial x len", 12, [](std::span<float> x) { return rope_half_partial(x, 8, 4, 1, 1e4f); },
       "rope_half_partial x len not divisible by head_dim"},
      {"partial full x len", 12, [](std::span<float> x) { return rope_half_partial(x, 8, 8, 1, 1e4f); },
       "rope_half x len not divisible by head_dim"},
      {"factor 1.5", 9, [](std::span<float> x) { return rope_half_proportional(x, 3, 1.5f, 1, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {"factor nan", 9, [](std::span<float> x) { return rope_half_proportional(x, 3, std::nanf(""), 1, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {"factor negative", 8, [](std::span<float> x) { return rope_half_proportional(x, 8, -0.1f, 1, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {"proportional odd", 9, [](std::span<float> x) { return rope_half_proportional(x, 3, 0.5f, 1, 1e4f); },
       "rope_half_proportional head_dim must be positive even"},
      {"proportional x len", 12, [](std::span<float> x) { return rope_half_proportional(x, 8, 0.5f, 1, 1e4f); },
       "rope_half_proportional x len not divisible by head_dim"},
      {"proportional one odd", 9, [](std::span<float> x) { return rope_half_proportional(x, 3, 1.0f, 1, 1e4f); },
       "rope_half head_dim must be positive even"},
  };
  for (const auto& c : cases) {
    std::vector<float> x = iota(c.len);
    Status s = c.call(x);
    ASSERT_FALSE(s.has_value()) << c.what;
    // Here the message carries no prefix and the kind is compared separately; elsewhere text()
    // reads as shape mismatch: followed by the message.
    EXPECT_EQ(s.error().kind, ErrorKind::ShapeMismatch) << c.what;
    EXPECT_EQ(s.error().message, c.message) << c.what;
    EXPECT_TRUE(ref::same_bits(x, iota(c.len))) << c.what;
  }
  std::vector<float> empty;
  // Empty x is zero heads and succeeds.
  EXPECT_TRUE(rope_half(empty, 4, 3, 1e4f).has_value());
}

// Angles made once (as a caller keeps them for many heads and layers) rotate to the same bits
// as the forms that compute them on every call, and fail with the same messages.
TEST(RopeAngles, TablesGiveTheBitsOfTheCallsAndTheirMessages) {
  const std::uint64_t positions[] = {0, 1, 7, 70001};
  for (const std::uint64_t pos : positions) {
    for (const float base : {10000.0f, 1e6f, 500.0f}) {
      // Fills d / 2 cos and sin entries for this position and base into the caller's vectors.
      auto angles_for = [&](std::uint64_t d, std::vector<float>& cos, std::vector<float>& sin) {
        cos.assign(d / 2, 0.0f);
        sin.assign(d / 2, 0.0f);
        rope_angles(rope_angle_inverses(d, base), pos, cos, sin);
        return RopeAngles{cos, sin};
      };
      std::vector<float> cos, sin;
      std::vector<float> a = iota(6 * 128), b = a;
      ASSERT_TRUE(rope_half(a, 128, pos, base).has_value());
      ASSERT_TRUE(rope_half(b, 128, angles_for(128, cos, sin)).has_value());
      EXPECT_TRUE(ref::same_bits(a, b)) << pos;

      a = iota(4 * 64), b = a;
      ASSERT_TRUE(rope_half_partial(a, 64, 16, pos, base).has_value());
      // The partial form needs angles for the rotary width, 16, while the proportional form below
      // needs angles for the full head width, 512.
      ASSERT_TRUE(rope_half_partial(b, 64, 16, angles_for(16, cos, sin)).has_value());
      EXPECT_TRUE(ref::same_bits(a, b)) << pos;

      a = iota(2 * 512), b = a;
      ASSERT_TRUE(rope_half_proportional(a, 512, 0.25f, pos, base).has_value());
      ASSERT_TRUE(rope_half_proportional(b, 512, 0.25f, angles_for(512, cos, sin)).has_value());
      EXPECT_TRUE(ref::same_bits(a, b)) << pos;
    }
  }
  std::vector<float> x = iota(8);
  const std::vector<float> cos(2, 1.0f), sin(2, 0.0f);
  // The angle forms keep the same checks: an odd head_dim, a length not divisible by head_dim, and
  // a factor outside [0, 1] are refused with the same messages as the per-call forms.
  EXPECT_EQ(rope_half(x, 3, RopeAngles{cos, sin}).error().text(), "shape mismatch: rope_half head_dim must be positive even");
  std::vector<float> twelve = iota(12);
  EXPECT_EQ(rope_half_partial(twelve, 8, 6, RopeAngles{cos, sin}).error().text(),
            "shape mismatch: rope_half_partial x len not divisible by head_dim");
  EXPECT_EQ(rope_half_proportional(x, 8, 1.5f, RopeAngles{cos, sin}).error().text(),
            "shape mismatch: rope_half_proportional factor must be in [0, 1]");
  // Angles for fewer pairs than the rotation turns: refused, x untouched.
  EXPECT_EQ(rope_half(x, 8, RopeAngles{cos, sin}).error().text(),
            "shape mismatch: rope angles cover 2 pairs, rotation needs 4");
  EXPECT_TRUE(ref::same_bits(x, iota(8)));
}

}  // namespace
}  // namespace vemo
