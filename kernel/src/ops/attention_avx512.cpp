#include "attention_avx512.hpp"

#include <immintrin.h>

#include <cstddef>

#include "attention_avx2.hpp"

// GCC takes the target for the whole region; clang needs it as an attribute on each function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace vemo::avx512 {
namespace {

struct Lanes {
  using V = __m512;
  static constexpr std::size_t width = 16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V x) { _mm512_storeu_ps(p, x); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
};

}  // namespace

#include "attention_lanes.hpp"

// Six rows by four vectors (64 positions, or 64 values of the head): 24 accumulators, four
// loaded vectors and a broadcast within the 32 registers.
void tile_scores(const float* const* q, std::size_t rows, const float* kt, std::size_t count, std::size_t dim,
                 float scale, float* const* scores) {
  score_tile<Lanes, 4>(q, rows, kt, avx2::key_tile, count, dim, scale, scores);
}

// One or two rows take eight vectors at once (128 values of the head, all of a usual head):
// a value row is then read whole, in one run, before the next.
void tile_mix(const float* const* weights, std::size_t rows, const float* v, std::size_t stride,
              std::size_t positions, std::size_t dim, float* const* out) {
  if (rows <= 2) return mix_tile<Lanes, 8>(weights, rows, v, stride, positions, dim, out);
  mix_tile<Lanes, 4>(weights, rows, v, stride, positions, dim, out);
}

}  // namespace vemo::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
