#pragma once

#include <cstdint>
#include <span>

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

}  // namespace vemo
