#pragma once

// Vector forms of the two inner loops of attention, compiled for AVX2 without FMA so that every
// product is rounded before it is added, exactly like the scalar loops. They serve one or two
// query heads that read the same key/value head, so the cache is read once for both. Each lane
// follows the scalar order; call only when has_avx2_fma().

#include <cstddef>

namespace vemo::avx2 {

// For each of `heads` (1 or 2) queries (q + h * dim): scores[h * positions + p] =
// (sum over j of q[j] * k[p * stride + j], j increasing, from 0) * scale.
void attention_scores(const float* q, std::size_t heads, const float* k, std::size_t stride, std::size_t positions,
                      std::size_t dim, float scale, float* scores);

// For each of `heads` (1 or 2) weight rows (weights + h * positions) and outputs (out + h * dim):
// out[j] = out[j] + weights[p] * v[p * stride + j], p increasing.
void attention_mix(const float* weights, std::size_t heads, const float* v, std::size_t stride, std::size_t positions,
                   std::size_t dim, float* out);

}  // namespace vemo::avx2
