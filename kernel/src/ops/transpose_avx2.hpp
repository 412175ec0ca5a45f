#pragma once

// The 8 x 8 transpose that lets a vector hold one value of eight different rows, so that each
// lane can run one row's sum in its own order.

#include <immintrin.h>

#include <cstddef>

namespace vemo::avx2 {

// r[i] holds eight values of row i; afterwards r[j] holds value j of the eight rows.
__attribute__((target("avx2"))) inline void transpose8(__m256 r[8]) {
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

// Values j .. j+7 of eight rows `stride` apart from x, transposed: r[c] holds value j+c of
// every row.
__attribute__((target("avx2"))) inline void load_transposed8(const float* x, std::size_t stride, std::size_t j,
                                                             __m256 r[8]) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(x + i * stride + j);
  transpose8(r);
}

// Value j of eight rows `stride` apart from x, one row per lane.
__attribute__((target("avx2"))) inline __m256 column8(const float* x, std::size_t stride, std::size_t j) {
  return _mm256_setr_ps(x[j], x[stride + j], x[2 * stride + j], x[3 * stride + j], x[4 * stride + j],
                        x[5 * stride + j], x[6 * stride + j], x[7 * stride + j]);
}

}  // namespace vemo::avx2
