#include "dense_avx512.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#define VEMO_AVX512 __attribute__((target("avx512f")))

namespace vemo::avx512 {
namespace {

// A tile is tile_rows x rows by pair_count pairs of w rows: 24 accumulators, four w registers
// and one x register fit the 32 registers. Each block of eight takes ten loads for 24 fused
// multiply-adds.
constexpr int pair_count = 4;
constexpr std::size_t panel_outs = 2 * pair_count;

// The whole eight floats at p in both halves of a register.
VEMO_AVX512 inline __m512 both_halves(const float* p) {
  // The masked form with every bit set is the plain broadcast; GCC 12's unmasked one trips
  // its own uninitialised-value warning.
  return _mm512_castpd_ps(_mm512_maskz_broadcast_f64x4(0xFF, _mm256_loadu_pd(reinterpret_cast<const double*>(p))));
}

// w rows [0, nr) over nb blocks, block by block: block b of pair p at packed + 16 * (b * pairs + p),
// row 2p in the lower half and row 2p + 1 (zeros past nr) in the upper half.
VEMO_AVX512 void pack_pairs(const float* w, std::size_t ldw, std::size_t nr, std::size_t nb, float* packed) {
  const std::size_t pairs = (nr + 1) / 2;
  for (std::size_t p = 0; p < pairs; ++p) {
    const float* lo = w + 2 * p * ldw;
    const float* hi = lo + ldw;
    const bool has_hi = 2 * p + 1 < nr;
    float* out = packed + 16 * p;
    for (std::size_t b = 0; b < nb; ++b, out += 16 * pairs) {
      const __m256 upper = has_hi ? _mm256_loadu_ps(hi + 8 * b) : _mm256_setzero_ps();
      _mm256_storeu_ps(out, _mm256_loadu_ps(lo + 8 * b));
      _mm256_storeu_ps(out + 8, upper);
    }
  }
}

// Three rounds of two-source permutes turn sixteen elements held as eight registers of two
// elements each (element 2q in the lower half of register q, 2q + 1 in the upper) into eight
// registers of one lane each, which are then added in lane order.
// Round 1: elements 4m..4m+3 from registers 2m, 2m+1; output h holds lanes 4h..4h+3 of the
// four elements at 4e + l. Round 2: elements 8n..8n+7 from round-1 outputs 2n, 2n+1 (same h);
// output g holds lanes 4h+2g, 4h+2g+1 at 2e + l. Round 3: elements 0..15 from round-2 outputs
// of n = 0, 1; output l2 holds lane 4h+2g+l2 at e.
struct LaneTables {
  std::int32_t r1[2][16], r2[2][16], r3[2][16];
};

alignas(64) constexpr LaneTables lane_tables = [] {
  LaneTables t{};
  for (int h = 0; h < 2; ++h)
    for (int e = 0; e < 4; ++e)
      for (int l = 0; l < 4; ++l) t.r1[h][4 * e + l] = (e < 2 ? 0 : 16) + (e % 2) * 8 + 4 * h + l;
  for (int g = 0; g < 2; ++g)
    for (int e = 0; e < 8; ++e)
      for (int l = 0; l < 2; ++l) t.r2[g][2 * e + l] = (e < 4 ? 0 : 16) + (e % 4) * 4 + 2 * g + l;
  for (int l = 0; l < 2; ++l)
    for (int e = 0; e < 16; ++e) t.r3[l][e] = (e < 8 ? 0 : 16) + (e % 8) * 2 + l;
  return t;
}();

VEMO_AVX512 inline __m512 sum_lanes16(const __m512 (&a)[8]) {
  const LaneTables& t = lane_tables;
  __m512 b[4][2];  // [m][h]
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m)
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
      b[m][h] = _mm512_permutex2var_ps(a[2 * m], _mm512_load_si512(t.r1[h]), a[2 * m + 1]);
  __m512 c[2][2][2];  // [n][h][g]
#pragma GCC unroll 2
  for (int k = 0; k < 2; ++k)
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 2
      for (int g = 0; g < 2; ++g)
        c[k][h][g] = _mm512_permutex2var_ps(b[2 * k][h], _mm512_load_si512(t.r2[g]), b[2 * k + 1][h]);
  __m512 lane[8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h)
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g)
#pragma GCC unroll 2
      for (int l = 0; l < 2; ++l)
        lane[4 * h + 2 * g + l] = _mm512_permutex2var_ps(c[0][h][g], _mm512_load_si512(t.r3[l]), c[1][h][g]);
  __m512 s = _mm512_add_ps(lane[0], lane[1]);
#pragma GCC unroll 6
  for (int l = 2; l < 8; ++l) s = _mm512_add_ps(s, lane[l]);
  return s;
}

// Every (i, p) register is two independent lane chains; the tile only interleaves chains.
// The last pair's upper half is masked off when the tile has an odd number of w rows, so
// that it neither reads nor writes lanes of a pair outside the tile.
template <int M, int P>
VEMO_AVX512 void tile(const float* x, std::size_t ldx, const float* packed, std::size_t nb, bool first,
                      __mmask16 last_mask, float* acc, std::size_t acc_ld, float* y, std::size_t ldy,
                      std::size_t outs) {
  __m512 c[M][P];
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __mmask16 m = p == P - 1 ? last_mask : __mmask16(0xFFFF);
      c[i][p] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m, acc + i * acc_ld + 16 * p);
    }
  for (std::size_t b = 0; b < nb; ++b) {
    __m512 wv[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) wv[p] = _mm512_loadu_ps(packed + 16 * (b * P + p));
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) {
      const __m512 xv = both_halves(x + i * ldx + 8 * b);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) c[i][p] = _mm512_fmadd_ps(wv[p], xv, c[i][p]);
    }
  }
  if (y == nullptr) {
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        const __mmask16 m = p == P - 1 ? last_mask : __mmask16(0xFFFF);
        _mm512_mask_storeu_ps(acc + i * acc_ld + 16 * p, m, c[i][p]);
      }
    return;
  }
  // The last slice: the eight outputs of rows i and i + 1 come out of one register, and go
  // straight to y without a round trip through acc.
  const __mmask16 out_mask = __mmask16((1u << outs) - 1);
#pragma GCC unroll 4
  for (int i = 0; i < M; i += 2) {
    __m512 a[8];
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      a[p] = p < P ? c[i][p] : _mm512_setzero_ps();
      a[4 + p] = p < P && i + 1 < M ? c[i + 1][p] : _mm512_setzero_ps();
    }
    const __m512 s = sum_lanes16(a);
    _mm512_mask_storeu_ps(y + i * ldy, out_mask, s);
    if (i + 1 < M) _mm512_mask_storeu_ps(y + (i + 1) * ldy, out_mask, _mm512_maskz_shuffle_f32x4(0xFFFF, s, s, 0xEE));
  }
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, bool, __mmask16, float*, std::size_t,
                       float*, std::size_t, std::size_t);

template <int M>
constexpr TileFn tile_for_pairs(std::size_t pairs) {
  switch (pairs) {
    case 1: return tile<M, 1>;
    case 2: return tile<M, 2>;
    case 3: return tile<M, 3>;
    default: return tile<M, 4>;
  }
}

TileFn tile_for(std::size_t rows, std::size_t pairs) {
  switch (rows) {
    case 1: return tile_for_pairs<1>(pairs);
    case 2: return tile_for_pairs<2>(pairs);
    case 3: return tile_for_pairs<3>(pairs);
    case 4: return tile_for_pairs<4>(pairs);
    case 5: return tile_for_pairs<5>(pairs);
    default: return tile_for_pairs<6>(pairs);
  }
}

// The weights that the next group of w rows will pack come from memory in short strided runs:
// fetch them a few lines per tile while the current group is computed, so the packing finds
// them in cache.
struct Prefetch {
  const char* base = nullptr;
  std::size_t row_bytes = 0;  // distance between rows
  std::size_t rows = 0;
  std::size_t lines = 0;      // cache lines per row
  std::size_t row = 0, line = 0;

  void aim(const float* first, std::size_t ldw, std::size_t nrows, std::size_t nb) {
    const auto start = reinterpret_cast<std::uintptr_t>(first);
    base = reinterpret_cast<const char*>(start & ~std::uintptr_t{63});
    row_bytes = ldw * sizeof(float);
    rows = nrows;
    lines = nrows == 0 ? 0 : ((start + nb * 32 + 63) & ~std::uintptr_t{63}) / 64 - (start / 64);
    row = line = 0;
  }
  void issue(std::size_t count) {
    for (; count > 0 && row < rows; --count) {
      _mm_prefetch(base + row * row_bytes + 64 * line, _MM_HINT_T0);
      if (++line == lines) {
        line = 0;
        ++row;
      }
    }
  }
};

}  // namespace

VEMO_AVX512 void panel(const float* x, std::size_t ldx, std::size_t rows, const float* w, std::size_t ldw,
                       std::size_t outs, std::size_t blocks, std::size_t slice_blocks, float* acc, std::size_t acc_ld, float* y,
                       std::size_t ldy) {
  // The tile reads whole 64-byte registers of the packed group: at a 64-byte boundary none of
  // them spans two cache lines (the allocator only promises 16 bytes).
  thread_local std::vector<float> storage;
  if (storage.size() < 16 * pair_count * slice_blocks + 15) storage.resize(16 * pair_count * slice_blocks + 15);
  float* const packed = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 / sizeof(float);
  if (rows == 0 || outs == 0) return;
  const std::size_t tiles = (rows + tile_rows - 1) / tile_rows;
  Prefetch next;
  for (std::size_t kb = 0; kb < blocks; kb += slice_blocks) {
    const std::size_t nb = std::min(slice_blocks, blocks - kb);
    const bool last = kb + nb == blocks;
    for (std::size_t o = 0; o < outs; o += panel_outs) {
      const std::size_t nr = std::min(panel_outs, outs - o);
      const std::size_t pairs = (nr + 1) / 2;
      pack_pairs(w + o * ldw + 8 * kb, ldw, nr, nb, packed);
      if (o + panel_outs < outs) {
        next.aim(w + (o + panel_outs) * ldw + 8 * kb, ldw, std::min(panel_outs, outs - o - panel_outs), nb);
      } else if (kb + slice_blocks < blocks) {
        next.aim(w + 8 * (kb + slice_blocks), ldw, std::min(panel_outs, outs),
                 std::min(slice_blocks, blocks - kb - slice_blocks));
      } else {
        next.aim(w, ldw, 0, 0);
      }
      const std::size_t per_tile = (next.rows * next.lines + tiles - 1) / tiles;
      const __mmask16 last_mask = nr % 2 == 1 ? __mmask16(0x00FF) : __mmask16(0xFFFF);
      // The rows spread evenly over the tiles (128 rows: 18 of six and 4 of five, not 21 and a
      // tile of two, which would load almost as much for a third of the work).
      for (std::size_t t = 0, r = 0; t < tiles; ++t) {
        const std::size_t m = rows / tiles + (t < rows % tiles ? 1 : 0);
        next.issue(per_tile);
        tile_for(m, pairs)(x + r * ldx + 8 * kb, ldx, packed, nb, kb == 0, last_mask, acc + r * acc_ld + 8 * o,
                           acc_ld, last ? y + r * ldy + o : nullptr, ldy, nr);
        r += m;
      }
    }
  }
}

}  // namespace vemo::avx512
