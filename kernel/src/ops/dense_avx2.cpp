#include "dense_avx2.hpp"

#include <immintrin.h>

#include <algorithm>

#include "transpose_avx2.hpp"

#define VEMO_AVX2_FMA __attribute__((target("avx2,fma")))

namespace vemo::avx2 {
namespace {

// A tile is tile_rows x rows by three w rows: twelve accumulators, three w registers and one x
// register fill the sixteen registers; each block takes seven loads for twelve multiply-adds.
constexpr std::size_t panel_outs = 3;

// Every (i, j) pair keeps its own accumulator, so the pairs only add independent chains.
template <int MR, int NR>
VEMO_AVX2_FMA void tile(const float* x, std::size_t ldx, const float* w, std::size_t ldw, std::size_t blocks,
                        bool first, float* acc, std::size_t acc_ld) {
  __m256 c[MR][NR];
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
    for (int j = 0; j < NR; ++j) c[i][j] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + i * acc_ld + 8 * j);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t k = 8 * b;
    __m256 wv[NR];
#pragma GCC unroll 3
    for (int j = 0; j < NR; ++j) wv[j] = _mm256_loadu_ps(w + j * ldw + k);
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) {
      const __m256 xv = _mm256_loadu_ps(x + i * ldx + k);
#pragma GCC unroll 3
      for (int j = 0; j < NR; ++j) c[i][j] = _mm256_fmadd_ps(wv[j], xv, c[i][j]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
    for (int j = 0; j < NR; ++j) _mm256_storeu_ps(acc + i * acc_ld + 8 * j, c[i][j]);
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, bool, float*, std::size_t);

template <int MR>
constexpr TileFn tile_for_outs(std::size_t nr) {
  switch (nr) {
    case 1: return tile<MR, 1>;
    case 2: return tile<MR, 2>;
    default: return tile<MR, 3>;
  }
}

TileFn tile_for(std::size_t mr, std::size_t nr) {
  switch (mr) {
    case 1: return tile_for_outs<1>(nr);
    case 2: return tile_for_outs<2>(nr);
    case 3: return tile_for_outs<3>(nr);
    default: return tile_for_outs<4>(nr);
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
      if (j % 2 == 0) {
        // The next four rows, one line each per line read here: the stream keeps ahead even
        // where short rows cross pages, which the hardware prefetchers do not follow.
        for (int r = 4; r < 8; ++r) _mm_prefetch(reinterpret_cast<const char*>(w0 + r * ld + k), _MM_HINT_T0);
      }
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

VEMO_AVX2_FMA void panel(const float* x, std::size_t ldx, std::size_t rows, const float* w, std::size_t ldw,
                         std::size_t outs, std::size_t blocks, std::size_t slice_blocks, float* acc,
                         std::size_t acc_ld) {
  if (rows == 0 || outs == 0) return;
  const std::size_t tiles = (rows + tile_rows - 1) / tile_rows;
  for (std::size_t kb = 0; kb < blocks; kb += slice_blocks) {
    const std::size_t nb = std::min(slice_blocks, blocks - kb);
    for (std::size_t o = 0; o < outs; o += panel_outs) {
      const std::size_t nr = std::min(panel_outs, outs - o);
      // The next three w rows come from memory in short strided runs that the hardware does
      // not prefetch well: fetch them a few lines per tile while these three are computed.
      const bool more = o + panel_outs < outs;
      const std::size_t next_rows = more ? std::min(panel_outs, outs - o - panel_outs) : 0;
      const float* next = w + (o + panel_outs) * ldw + 8 * kb;
      const std::size_t lines = (nb + 1) / 2;
      const std::size_t per_tile = (next_rows * lines + tiles - 1) / tiles;
      std::size_t pf = 0;
      for (std::size_t r = 0; r < rows; r += tile_rows) {
        for (std::size_t n = 0; n < per_tile && pf < next_rows * lines; ++n, ++pf)
          _mm_prefetch(reinterpret_cast<const char*>(next + (pf / lines) * ldw + 16 * (pf % lines)), _MM_HINT_T0);
        tile_for(std::min(tile_rows, rows - r), nr)(x + r * ldx + 8 * kb, ldx, w + o * ldw + 8 * kb, ldw, nb,
                                                    kb == 0, acc + r * acc_ld + 8 * o, acc_ld);
      }
    }
  }
}

VEMO_AVX2_FMA void reduce_lanes(const float* lanes, std::size_t n, float* out) {
  std::size_t e = 0;
  for (; e + 8 <= n; e += 8) {
    __m256 v[8];
    load_transposed8(lanes + 8 * e, 8, 0, v);
    __m256 s = _mm256_add_ps(v[0], v[1]);
    for (int l = 2; l < 8; ++l) s = _mm256_add_ps(s, v[l]);
    _mm256_storeu_ps(out + e, s);
  }
  for (; e < n; ++e) {
    float s = lanes[8 * e] + lanes[8 * e + 1];
    for (int l = 2; l < 8; ++l) s = s + lanes[8 * e + l];
    out[e] = s;
  }
}

}  // namespace vemo::avx2
