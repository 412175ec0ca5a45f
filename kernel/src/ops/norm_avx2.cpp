/*
 * Finds the inverse RMS of eight rows of an RMS norm at once, one row per lane. It adds each row's
 * squares in increasing column order, eight columns per step and then one at a time.
 */
#include "norm_avx2.hpp"

#include <immintrin.h>

#include "transpose_avx2.hpp"

#define VEMO_AVX2 __attribute__((target("avx2")))

namespace vemo::avx2 {

VEMO_AVX2 void inverse_rms_rows8(const float* x, std::size_t n, float eps, float* inv) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 r[8];
    load_transposed8(x, n, j, r);
#pragma GCC unroll 8
    // The target has AVX2 but not FMA, so each square is rounded before the add, as in the scalar
    // sum.
    for (int c = 0; c < 8; ++c) acc = _mm256_add_ps(acc, _mm256_mul_ps(r[c], r[c]));
  }
  for (; j < n; ++j) {
    const __m256 col = column8(x, n, j);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(col, col));
  }
  const __m256 mean = _mm256_div_ps(acc, _mm256_set1_ps(static_cast<float>(n)));
  const __m256 root = _mm256_sqrt_ps(_mm256_add_ps(mean, _mm256_set1_ps(eps)));
  _mm256_storeu_ps(inv, _mm256_div_ps(_mm256_set1_ps(1.0f), root));
}

}  // namespace vemo::avx2
