#include "dense_avx2.hpp"

#include <immintrin.h>

#define VEMO_AVX2_FMA __attribute__((target("avx2,fma")))

namespace vemo::avx2 {
namespace {

// Every (i, j) pair keeps its own accumulator, so the pairs only add independent chains.
template <int MR, int NR>
VEMO_AVX2_FMA inline void tile(const float* xp, const float* w, std::size_t ld, std::size_t blocks, float* acc,
                               std::size_t acc_ld) {
  __m256 c[MR][NR];
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
    for (int j = 0; j < NR; ++j) c[i][j] = _mm256_loadu_ps(acc + i * acc_ld + 8 * j);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t k = 8 * b;
    __m256 wv[NR];
#pragma GCC unroll 3
    for (int j = 0; j < NR; ++j) wv[j] = _mm256_loadu_ps(w + j * ld + k);
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) {
      const __m256 xv = _mm256_loadu_ps(xp + 8 * (4 * b + i));
#pragma GCC unroll 3
      for (int j = 0; j < NR; ++j) c[i][j] = _mm256_fmadd_ps(wv[j], xv, c[i][j]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
    for (int j = 0; j < NR; ++j) _mm256_storeu_ps(acc + i * acc_ld + 8 * j, c[i][j]);
}

template <int MR>
VEMO_AVX2_FMA void tile_rows(const float* xp, const float* w, std::size_t ld, std::size_t blocks, std::size_t nr,
                             float* acc, std::size_t acc_ld) {
  switch (nr) {
    case 1: return tile<MR, 1>(xp, w, ld, blocks, acc, acc_ld);
    case 2: return tile<MR, 2>(xp, w, ld, blocks, acc, acc_ld);
    default: return tile<MR, 3>(xp, w, ld, blocks, acc, acc_ld);
  }
}

}  // namespace

VEMO_AVX2_FMA void dot_lanes(const float* a, const float* b, std::size_t blocks, float* lanes) {
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t j = 0; j < blocks; ++j)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * j), _mm256_loadu_ps(b + 8 * j), acc);
  _mm256_storeu_ps(lanes, acc);
}

VEMO_AVX2_FMA void dot_lanes_rows(const float* w, std::size_t ld, const float* x, std::size_t blocks, std::size_t count,
                                  float* lanes) {
  std::size_t o = 0;
  // Four rows share each load of x; their four chains keep both FMA pipes busy.
  for (; o + 4 <= count; o += 4) {
    const float* w0 = w + o * ld;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t k = 8 * j;
      const __m256 xv = _mm256_loadu_ps(x + k);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), xv, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + ld + k), xv, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + 2 * ld + k), xv, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + 3 * ld + k), xv, a3);
    }
    _mm256_storeu_ps(lanes + 8 * o, a0);
    _mm256_storeu_ps(lanes + 8 * o + 8, a1);
    _mm256_storeu_ps(lanes + 8 * o + 16, a2);
    _mm256_storeu_ps(lanes + 8 * o + 24, a3);
  }
  for (; o < count; ++o) dot_lanes(w + o * ld, x, blocks, lanes + 8 * o);
}

VEMO_AVX2_FMA void accumulate_tile(const float* xp, const float* w, std::size_t ld, std::size_t blocks, std::size_t mr,
                                   std::size_t nr, float* acc, std::size_t acc_ld) {
  switch (mr) {
    case 1: return tile_rows<1>(xp, w, ld, blocks, nr, acc, acc_ld);
    case 2: return tile_rows<2>(xp, w, ld, blocks, nr, acc, acc_ld);
    case 3: return tile_rows<3>(xp, w, ld, blocks, nr, acc, acc_ld);
    default: return tile_rows<4>(xp, w, ld, blocks, nr, acc, acc_ld);
  }
}

}  // namespace vemo::avx2
