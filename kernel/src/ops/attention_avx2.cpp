#include "attention_avx2.hpp"

#include <immintrin.h>

#include <algorithm>

#include "transpose_avx2.hpp"

#define VEMO_AVX2 __attribute__((target("avx2")))

namespace vemo::avx2 {
namespace {

// Rows of a cache taken with a stride (one key/value head of many) defeat the hardware
// prefetcher, which stays within a page: the one-query path asks for the rows it reads next.
constexpr std::size_t prefetch_distance = 32;

VEMO_AVX2 inline void prefetch_rows_ahead(const float* x, std::size_t stride, std::size_t rows, std::size_t dim) {
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < dim; j += 16) _mm_prefetch(reinterpret_cast<const char*>(x + i * stride + j), _MM_HINT_T0);
}

// Eight positions per vector, one lane each, so no lane ever reorders its own sum. A transposed
// block of keys serves all H queries.
template <int H>
VEMO_AVX2 void scores(const float* const* q, const float* k, std::size_t stride, std::size_t positions,
                      std::size_t dim, float scale, float* const* out) {
  const __m256 vscale = _mm256_set1_ps(scale);
  std::size_t p = 0;
  for (; p + 8 <= positions; p += 8) {
    const float* kp = k + p * stride;
    if (p + 8 + prefetch_distance <= positions) prefetch_rows_ahead(kp + prefetch_distance * stride, stride, 8, dim);
    __m256 acc[H];
    for (int h = 0; h < H; ++h) acc[h] = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + 8 <= dim; j += 8) {
      __m256 r[8];
      load_transposed8(kp, stride, j, r);
#pragma GCC unroll 8
      for (int c = 0; c < 8; ++c)
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(_mm256_set1_ps(q[h][j + c]), r[c]));
    }
    for (; j < dim; ++j) {
      const __m256 col = column8(kp, stride, j);
      for (int h = 0; h < H; ++h) acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(_mm256_set1_ps(q[h][j]), col));
    }
    for (int h = 0; h < H; ++h) _mm256_storeu_ps(out[h] + p, _mm256_mul_ps(acc[h], vscale));
  }
  for (; p < positions; ++p) {
    const float* kp = k + p * stride;
    for (int h = 0; h < H; ++h) {
      float s = 0.0f;
      for (std::size_t j = 0; j < dim; ++j) s = s + q[h][j] * kp[j];
      out[h][p] = s * scale;
    }
  }
}

// Lanes run along the head. Positions go in blocks so that the second column chunk of a value
// row still finds it in cache; within every lane the positions stay in increasing order.
template <int H>
VEMO_AVX2 void mix(const float* const* weights, const float* v, std::size_t stride, std::size_t positions,
                   std::size_t dim, float* const* out) {
  constexpr int vectors = 8 / H;
  constexpr std::size_t width = 8 * vectors;
  constexpr std::size_t block = 32;
  for (std::size_t p0 = 0; p0 < positions; p0 += block) {
    const std::size_t p1 = std::min(positions, p0 + block);
    if (p1 + block <= positions) prefetch_rows_ahead(v + (p0 + block) * stride, stride, block, dim);
    std::size_t j = 0;
    for (; j + width <= dim; j += width) {
      __m256 acc[H][vectors];
      for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
        for (int c = 0; c < vectors; ++c) acc[h][c] = _mm256_loadu_ps(out[h] + j + 8 * c);
      for (std::size_t p = p0; p < p1; ++p) {
        const float* vp = v + p * stride + j;
#pragma GCC unroll 8
        for (int c = 0; c < vectors; ++c) {
          const __m256 vv = _mm256_loadu_ps(vp + 8 * c);
#pragma GCC unroll 8
          for (int h = 0; h < H; ++h)
            acc[h][c] = _mm256_add_ps(acc[h][c], _mm256_mul_ps(_mm256_set1_ps(weights[h][p]), vv));
        }
      }
      for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
        for (int c = 0; c < vectors; ++c) _mm256_storeu_ps(out[h] + j + 8 * c, acc[h][c]);
    }
    for (; j + 8 <= dim; j += 8) {
      for (int h = 0; h < H; ++h) {
        __m256 acc = _mm256_loadu_ps(out[h] + j);
        for (std::size_t p = p0; p < p1; ++p)
          acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(weights[h][p]), _mm256_loadu_ps(v + p * stride + j)));
        _mm256_storeu_ps(out[h] + j, acc);
      }
    }
    for (; j < dim; ++j) {
      for (int h = 0; h < H; ++h) {
        float o = out[h][j];
        for (std::size_t p = p0; p < p1; ++p) o = o + weights[h][p] * v[p * stride + j];
        out[h][j] = o;
      }
    }
  }
}

// Splits `count` vectors into runs of 8, 4, 2 and 1 handled by the matching template.
template <class Run>
VEMO_AVX2 inline void in_runs(std::size_t count, Run run) {
  std::size_t h = 0;
  while (h < count) {
    const std::size_t left = count - h;
    const std::size_t n = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
    run(h, n);
    h += n;
  }
}

}  // namespace

VEMO_AVX2 void attention_scores(const float* const* q, std::size_t count, const float* k, std::size_t stride,
                                std::size_t positions, std::size_t dim, float scale, float* const* out) {
  in_runs(count, [&](std::size_t h, std::size_t n) {
    switch (n) {
      case 8: return scores<8>(q + h, k, stride, positions, dim, scale, out + h);
      case 4: return scores<4>(q + h, k, stride, positions, dim, scale, out + h);
      case 2: return scores<2>(q + h, k, stride, positions, dim, scale, out + h);
      default: return scores<1>(q + h, k, stride, positions, dim, scale, out + h);
    }
  });
}

VEMO_AVX2 void attention_mix(const float* const* weights, std::size_t count, const float* v, std::size_t stride,
                             std::size_t positions, std::size_t dim, float* const* out) {
  in_runs(count, [&](std::size_t h, std::size_t n) {
    switch (n) {
      case 8: return mix<8>(weights + h, v, stride, positions, dim, out + h);
      case 4: return mix<4>(weights + h, v, stride, positions, dim, out + h);
      case 2: return mix<2>(weights + h, v, stride, positions, dim, out + h);
      default: return mix<1>(weights + h, v, stride, positions, dim, out + h);
    }
  });
}

VEMO_AVX2 void transpose_keys(const float* k, std::size_t stride, std::size_t count, std::size_t dim, float* kt) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const float* rows = k + i * stride;
    std::size_t j = 0;
    for (; j + 8 <= dim; j += 8) {
      __m256 r[8];
      load_transposed8(rows, stride, j, r);
#pragma GCC unroll 8
      for (int c = 0; c < 8; ++c) _mm256_storeu_ps(kt + (j + c) * key_tile + i, r[c]);
    }
    for (; j < dim; ++j) _mm256_storeu_ps(kt + j * key_tile + i, column8(rows, stride, j));
  }
  for (; i < count; ++i)
    for (std::size_t j = 0; j < dim; ++j) kt[j * key_tile + i] = k[i * stride + j];
  for (std::size_t j = 0; j < dim; ++j) std::fill(kt + j * key_tile + count, kt + (j + 1) * key_tile, 0.0f);
}

}  // namespace vemo::avx2

// GCC takes the target for the whole region; clang needs it as an attribute on each function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace vemo::avx2 {
namespace {

struct Lanes {
  using V = __m256;
  static constexpr std::size_t width = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
};

}  // namespace

#include "attention_lanes.hpp"

// Six rows by two vectors (16 positions, or 16 values of the head) keep 12 accumulators, two
// loaded vectors and a broadcast within the 16 registers.
void tile_scores(const float* const* q, std::size_t rows, const float* kt, std::size_t count, std::size_t dim,
                 float scale, float* const* scores) {
  score_tile<Lanes, 2>(q, rows, kt, key_tile, count, dim, scale, scores);
}

void tile_mix(const float* const* weights, std::size_t rows, const float* v, std::size_t stride,
              std::size_t positions, std::size_t dim, float* const* out) {
  mix_tile<Lanes, 2>(weights, rows, v, stride, positions, dim, out);
}

}  // namespace vemo::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
