/*
 * Applies rotary position embedding in place to x, cut into heads of head_dim values. Each variant
 * first builds a Turn after checking the shapes. Turn gives the head stride, the distance between
 * the two values of a pair, how many pairs turn, and the d that sets the frequencies. Then either
 * cos and sin are computed from pos and base for just the turned pairs, or precomputed RopeAngles
 * are used. rope_angle_inverses and rope_angles build such tables. Values beyond the turned pairs
 * are left as they are.
 */
#include "vemo/kernel/ops/rope.hpp"

#include <algorithm>
#include <cmath>
#include <expected>

namespace vemo {
namespace {

// What one rotation turns: in every head of `head` values, pair (i, i + half) for i below
// `pairs`, by the angle of pair i in a head of d values.
struct Turn {
  // This is the stride from one head to the next in x.
  std::size_t head;
  // This is the distance from a value to its partner in the pair.
  std::size_t half;
  // Pairs 0 to pairs-1 turn in each head.
  std::size_t pairs;
  // This is the denominator of the frequency exponent in angle_inverse.
  std::uint64_t d;
};

// Zero is rejected even though it is even.
bool even_positive(std::uint64_t n) { return n != 0 && n % 2 == 0; }

// A factor within 1e-6 of 1 counts as 1, also just above it (1.0000001 from a config file).
bool whole_factor(float factor) { return std::fabs(factor - 1.0f) < 1e-6f; }

// For head_dim = 128, pairs (i, i + 64) turn for i < 64, with frequencies over d = 128.
Result<Turn> half_turn(std::span<const float> x, std::uint64_t head_dim) {
  if (!even_positive(head_dim)) return fail(ErrorKind::ShapeMismatch, "rope_half head_dim must be positive even");
  if (x.size() % head_dim != 0) return fail(ErrorKind::ShapeMismatch, "rope_half x len not divisible by head_dim");
  return Turn{head_dim, head_dim / 2, head_dim / 2, head_dim};
}

// For rotary_dim = 64 in a head of 128, pairs (i, i + 32) turn for i < 32 with d = 64, and values
// 64 to 127 stay unchanged. A full rotary_dim gives the same Turn as rope_half.
Result<Turn> partial_turn(std::span<const float> x, std::uint64_t head_dim, std::uint64_t rotary_dim) {
  if (!even_positive(rotary_dim) || rotary_dim > head_dim)
    return fail(ErrorKind::ShapeMismatch, "rope_half_partial rotary_dim must be positive even and <= head_dim");
  if (rotary_dim == head_dim) return half_turn(x, head_dim);
  if (x.size() % head_dim != 0)
    return fail(ErrorKind::ShapeMismatch, "rope_half_partial x len not divisible by head_dim");
  return Turn{head_dim, rotary_dim / 2, rotary_dim / 2, rotary_dim};
}

// Pairs keep the full-head spacing and frequencies, but only the first factor * head_dim / 2 of
// them turn. For factor 0.25 and head_dim 256, that is 32 of 128 pairs. Factor 0 turns none.
Result<Turn> proportional_turn(std::span<const float> x, std::uint64_t head_dim, float factor) {
  if (whole_factor(factor)) return half_turn(x, head_dim);
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (!(factor >= 0.0f && factor <= 1.0f))
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional factor must be in [0, 1]");
  if (!even_positive(head_dim))
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional head_dim must be positive even");
  if (x.size() % head_dim != 0)
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional x len not divisible by head_dim");
  const auto n = static_cast<std::uint64_t>((factor * static_cast<float>(head_dim)) * 0.5f);
  const std::size_t half = head_dim / 2;
  return Turn{head_dim, half, std::min<std::uint64_t>(n, half), head_dim};
}

// This returns base^(-2i/d). For base 10000, d = 128 and i = 32, that is 10000^-0.5 = 0.01.
float angle_inverse(std::size_t i, std::uint64_t d, float base) {
  const float theta = std::pow(base, static_cast<float>(2 * i) / static_cast<float>(d));
  return 1.0f / theta;
}

// Both values of a pair are read before either is written. The turn builders have checked that x
// holds whole heads.
void rotate(std::span<float> x, const Turn& turn, const float* cos, const float* sin) {
  for (std::size_t start = 0; start < x.size(); start += turn.head) {
    float* h = x.data() + start;
    for (std::size_t i = 0; i < turn.pairs; ++i) {
      const float a = h[i];
      const float b = h[i + turn.half];
      h[i] = cos[i] * a - sin[i] * b;
      h[i + turn.half] = sin[i] * a + cos[i] * b;
    }
  }
}

// The angles of one call, computed for the pairs it turns only.
Status rotate_afresh(std::span<float> x, Result<Turn> turn, std::uint64_t pos, float base) {
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Nothing is rotated, so the angle tables are not built.
  if (x.empty() || turn->pairs == 0) return {};
  std::vector<float> inverses(turn->pairs), cos(turn->pairs), sin(turn->pairs);
  for (std::size_t i = 0; i < turn->pairs; ++i) inverses[i] = angle_inverse(i, turn->d, base);
  rope_angles(inverses, pos, cos, sin);
  rotate(x, *turn, cos.data(), sin.data());
  return {};
}

Status rotate_with(std::span<float> x, Result<Turn> turn, RopeAngles angles) {
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Angles beyond the needed pairs are ignored. Too few are rejected before any value of x
  // changes.
  const std::size_t have = std::min(angles.cos.size(), angles.sin.size());
  if (have < turn->pairs) {
    return fail(ErrorKind::ShapeMismatch, "rope angles cover {} pairs, rotation needs {}", have, turn->pairs);
  }
  rotate(x, *turn, angles.cos.data(), angles.sin.data());
  return {};
}

}  // namespace

// Builds d/2 inverse frequencies, dropping the odd last value when d is odd, for rope_angles to
// turn into cos and sin tables.
std::vector<float> rope_angle_inverses(std::uint64_t d, float base) {
  std::vector<float> inverses(d / 2);
  for (std::size_t i = 0; i < inverses.size(); ++i) inverses[i] = angle_inverse(i, d, base);
  return inverses;
}

void rope_angles(std::span<const float> inverses, std::uint64_t pos, std::span<float> cos, std::span<float> sin) {
  const float p = static_cast<float>(pos);
  for (std::size_t i = 0; i < inverses.size(); ++i) {
    // The angle is inverse times position: 0.01 at position 300 gives 3 radians. cos and sin need
    // at least inverses.size() entries.
    const float angle = inverses[i] * p;
    cos[i] = std::cos(angle);
    sin[i] = std::sin(angle);
  }
}

// These three overloads compute the angles for pos and base on each call.
Status rope_half(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos, float base) {
  return rotate_afresh(x, half_turn(x, head_dim), pos, base);
}

Status rope_half_partial(std::span<float> x, std::uint64_t head_dim, std::uint64_t rotary_dim, std::uint64_t pos,
                         float base) {
  return rotate_afresh(x, partial_turn(x, head_dim, rotary_dim), pos, base);
}

Status rope_half_proportional(std::span<float> x, std::uint64_t head_dim, float factor, std::uint64_t pos, float base) {
  return rotate_afresh(x, proportional_turn(x, head_dim, factor), pos, base);
}

// These three overloads take precomputed angles. They must cover at least the Turn's pairs.
Status rope_half(std::span<float> x, std::uint64_t head_dim, RopeAngles angles) {
  return rotate_with(x, half_turn(x, head_dim), angles);
}

Status rope_half_partial(std::span<float> x, std::uint64_t head_dim, std::uint64_t rotary_dim, RopeAngles angles) {
  return rotate_with(x, partial_turn(x, head_dim, rotary_dim), angles);
}

Status rope_half_proportional(std::span<float> x, std::uint64_t head_dim, float factor, RopeAngles angles) {
  return rotate_with(x, proportional_turn(x, head_dim, factor), angles);
}

}  // namespace vemo
