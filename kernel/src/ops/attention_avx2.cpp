#include "attention_avx2.hpp"

#include <immintrin.h>

#include <algorithm>

#define VEMO_AVX2 __attribute__((target("avx2")))

namespace vemo::avx2 {
namespace {

// r[i] holds eight values of position i; afterwards r[j] holds value j of the eight positions.
VEMO_AVX2 inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight positions per vector, one lane each, so no lane ever reorders its own sum.
template <int H>
VEMO_AVX2 void scores(const float* q, const float* k, std::size_t stride, std::size_t positions, std::size_t dim,
                      float scale, float* out) {
  const __m256 vscale = _mm256_set1_ps(scale);
  std::size_t p = 0;
  for (; p + 8 <= positions; p += 8) {
    const float* kp = k + p * stride;
    __m256 acc[H];
    for (int h = 0; h < H; ++h) acc[h] = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + 8 <= dim; j += 8) {
      __m256 r[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(kp + i * stride + j);
      transpose8(r);
#pragma GCC unroll 8
      for (int c = 0; c < 8; ++c)
#pragma GCC unroll 2
        for (int h = 0; h < H; ++h)
          acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(_mm256_set1_ps(q[h * dim + j + c]), r[c]));
    }
    for (; j < dim; ++j) {
      const __m256 col = _mm256_setr_ps(kp[j], kp[stride + j], kp[2 * stride + j], kp[3 * stride + j],
                                        kp[4 * stride + j], kp[5 * stride + j], kp[6 * stride + j], kp[7 * stride + j]);
      for (int h = 0; h < H; ++h) acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(_mm256_set1_ps(q[h * dim + j]), col));
    }
    for (int h = 0; h < H; ++h) _mm256_storeu_ps(out + h * positions + p, _mm256_mul_ps(acc[h], vscale));
  }
  for (; p < positions; ++p) {
    const float* kp = k + p * stride;
    for (int h = 0; h < H; ++h) {
      float s = 0.0f;
      for (std::size_t j = 0; j < dim; ++j) s = s + q[h * dim + j] * kp[j];
      out[h * positions + p] = s * scale;
    }
  }
}

// Lanes run along the head. Positions go in blocks so that the second column chunk of a value
// row still finds it in cache; within every lane the positions stay in increasing order.
template <int H>
VEMO_AVX2 void mix(const float* weights, const float* v, std::size_t stride, std::size_t positions, std::size_t dim,
                   float* out) {
  constexpr int vectors = 8 / H;
  constexpr std::size_t width = 8 * vectors;
  constexpr std::size_t block = 32;
  for (std::size_t p0 = 0; p0 < positions; p0 += block) {
    const std::size_t p1 = std::min(positions, p0 + block);
    std::size_t j = 0;
    for (; j + width <= dim; j += width) {
      __m256 acc[H][vectors];
      for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
        for (int c = 0; c < vectors; ++c) acc[h][c] = _mm256_loadu_ps(out + h * dim + j + 8 * c);
      for (std::size_t p = p0; p < p1; ++p) {
        const float* vp = v + p * stride + j;
#pragma GCC unroll 8
        for (int c = 0; c < vectors; ++c) {
          const __m256 vv = _mm256_loadu_ps(vp + 8 * c);
#pragma GCC unroll 2
          for (int h = 0; h < H; ++h)
            acc[h][c] = _mm256_add_ps(acc[h][c], _mm256_mul_ps(_mm256_set1_ps(weights[h * positions + p]), vv));
        }
      }
      for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
        for (int c = 0; c < vectors; ++c) _mm256_storeu_ps(out + h * dim + j + 8 * c, acc[h][c]);
    }
    for (; j + 8 <= dim; j += 8) {
      for (int h = 0; h < H; ++h) {
        __m256 acc = _mm256_loadu_ps(out + h * dim + j);
        for (std::size_t p = p0; p < p1; ++p)
          acc = _mm256_add_ps(
              acc, _mm256_mul_ps(_mm256_set1_ps(weights[h * positions + p]), _mm256_loadu_ps(v + p * stride + j)));
        _mm256_storeu_ps(out + h * dim + j, acc);
      }
    }
    for (; j < dim; ++j) {
      for (int h = 0; h < H; ++h) {
        float o = out[h * dim + j];
        for (std::size_t p = p0; p < p1; ++p) o = o + weights[h * positions + p] * v[p * stride + j];
        out[h * dim + j] = o;
      }
    }
  }
}

}  // namespace

VEMO_AVX2 void attention_scores(const float* q, std::size_t heads, const float* k, std::size_t stride,
                                std::size_t positions, std::size_t dim, float scale, float* out) {
  if (heads == 2) return scores<2>(q, k, stride, positions, dim, scale, out);
  return scores<1>(q, k, stride, positions, dim, scale, out);
}

VEMO_AVX2 void attention_mix(const float* weights, std::size_t heads, const float* v, std::size_t stride,
                             std::size_t positions, std::size_t dim, float* out) {
  if (heads == 2) return mix<2>(weights, v, stride, positions, dim, out);
  return mix<1>(weights, v, stride, positions, dim, out);
}

}  // namespace vemo::avx2
