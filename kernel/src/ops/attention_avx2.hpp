#pragma once

// Vector forms of the two inner loops of attention, compiled for AVX2 without FMA so that every
// product is rounded before it is added, exactly like the scalar loops. They serve up to eight
// query vectors that read the same key/value head (query heads of one group, of one or several
// positions), so each key and value row is read once for all of them. Each lane follows the
// scalar order; call only when has_avx2_fma().

#include <cstddef>

namespace vemo::avx2 {

// Up to this many query vectors share one pass over the keys and values.
inline constexpr std::size_t attention_set = 8;

// For each of `count` (1 to 8) queries q[h] (dim values) and positions p below `positions`:
// scores[h][p] = (sum over j of q[h][j] * k[p * stride + j], j increasing, from 0) * scale.
void attention_scores(const float* const* q, std::size_t count, const float* k, std::size_t stride,
                      std::size_t positions, std::size_t dim, float scale, float* const* scores);

// For each of `count` (1 to 8) weight rows weights[h] and outputs out[h] (dim values):
// out[h][j] = out[h][j] + weights[h][p] * v[p * stride + j], p increasing below `positions`.
void attention_mix(const float* const* weights, std::size_t count, const float* v, std::size_t stride,
                   std::size_t positions, std::size_t dim, float* const* out);

}  // namespace vemo::avx2
