#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// Rotary embedding in the half-split layout, in place: in every head of head_dim values,
// element i pairs with i + head_dim/2 and turns by pos / powf(base, 2i / head_dim).
// Cosines and sines are computed afresh on every call. x is unchanged when a check fails.
Status rope_half(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos, float base);

// Rotates only the first rotary_dim values of each head, as one head of that size; the rest of
// each head stays as it is.
Status rope_half_partial(std::span<float> x, std::uint64_t head_dim, std::uint64_t rotary_dim, std::uint64_t pos,
                         float base);

// Rotates only the first (factor * head_dim) / 2 pairs of each head, at the full head's
// frequencies; factor in [0, 1].
Status rope_half_proportional(std::span<float> x, std::uint64_t head_dim, float factor, std::uint64_t pos, float base);

// The angles of one position in a head of d values: cos and sin of pair i < d / 2, exactly the
// values the functions above compute for that position. A caller that rotates many heads or
// layers at the same positions computes them once (rope_angle_inverses, rope_angles) and
// passes them to the forms below, which give the same bits.
struct RopeAngles {
  std::span<const float> cos;
  std::span<const float> sin;
};

// 1 / powf(base, 2i / d) for every pair i < d / 2.
std::vector<float> rope_angle_inverses(std::uint64_t d, float base);

// cos and sin of inverses[i] * pos (pos as the nearest float), into cos[i] and sin[i].
void rope_angles(std::span<const float> inverses, std::uint64_t pos, std::span<float> cos, std::span<float> sin);

// The three rotations with angles made for d = head_dim (rope_half, rope_half_proportional) or
// d = rotary_dim (rope_half_partial). The checks and messages are those of the forms above;
// angles covering fewer pairs than the rotation turns are a shape mismatch.
Status rope_half(std::span<float> x, std::uint64_t head_dim, RopeAngles angles);
Status rope_half_partial(std::span<float> x, std::uint64_t head_dim, std::uint64_t rotary_dim, RopeAngles angles);
Status rope_half_proportional(std::span<float> x, std::uint64_t head_dim, float factor, RopeAngles angles);

}  // namespace vemo
