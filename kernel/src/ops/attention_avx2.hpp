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

// The prompt pass works on tiles of this many key positions, transposed once and scored by
// every query row of a block, and mixes at most mix_rows rows per pass over a value tile.
inline constexpr std::size_t key_tile = 64;
inline constexpr std::size_t mix_rows = 6;

// kt[j * key_tile + i] = k[i * stride + j] for the `count` (at most key_tile) positions i and
// j < dim; the positions from count to key_tile are zeros.
void transpose_keys(const float* k, std::size_t stride, std::size_t count, std::size_t dim, float* kt);

// For each of `rows` queries q[r] (dim values) and the positions i < count of a transposed key
// tile: scores[r][i] = (sum over j of q[r][j] * kt[j * key_tile + i], j increasing) * scale.
// Positions up to the next multiple of 16 may be written too.
void tile_scores(const float* const* q, std::size_t rows, const float* kt, std::size_t count, std::size_t dim,
                 float scale, float* const* scores);

// attention_mix for up to mix_rows rows, blocked for the prompt pass.
void tile_mix(const float* const* weights, std::size_t rows, const float* v, std::size_t stride,
              std::size_t positions, std::size_t dim, float* const* out);

}  // namespace vemo::avx2
