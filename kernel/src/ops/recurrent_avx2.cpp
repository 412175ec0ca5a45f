/*
 * Runs the gated delta step's two state passes with lanes along the value axis. Blocks of 32
 * columns keep four accumulators in registers for the whole sweep over m, then blocks of 8 do the
 * same with one, and leftover columns run scalar. Each element still receives its products in
 * increasing m, with each multiply rounded before its add, matching the scalar helpers in
 * recurrent.cpp.
 */
#include "recurrent_avx2.hpp"

#include <immintrin.h>

#define VEMO_AVX2 __attribute__((target("avx2")))

namespace vemo::avx2 {

// kv is loaded, not zeroed, so each column adds onto what the caller left there.
VEMO_AVX2 void delta_decay_read(float* s, std::size_t dk, std::size_t dv, float g, const float* k, float* kv) {
  const __m256 vg = _mm256_set1_ps(g);
  std::size_t l = 0;
  // Example: dv = 44 runs one 32-wide block (columns 0 to 31), one 8-wide block (32 to 39) and
  // scalar columns 40 to 43.
  for (; l + 32 <= dv; l += 32) {
    __m256 a0 = _mm256_loadu_ps(kv + l), a1 = _mm256_loadu_ps(kv + l + 8);
    __m256 a2 = _mm256_loadu_ps(kv + l + 16), a3 = _mm256_loadu_ps(kv + l + 24);
    for (std::size_t m = 0; m < dk; ++m) {
      float* row = s + m * dv + l;
      const __m256 km = _mm256_set1_ps(k[m]);
      // The decayed values are stored and then reused from registers for the read, so the read
      // uses exactly the stored state.
      const __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(row), vg), s1 = _mm256_mul_ps(_mm256_loadu_ps(row + 8), vg);
      const __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(row + 16), vg), s3 = _mm256_mul_ps(_mm256_loadu_ps(row + 24), vg);
      _mm256_storeu_ps(row, s0);
      _mm256_storeu_ps(row + 8, s1);
      _mm256_storeu_ps(row + 16, s2);
      _mm256_storeu_ps(row + 24, s3);
      // The operation order is product first, then the add onto the running sum, as in kv[l] = e *
      // k[m] + kv[l].
      a0 = _mm256_add_ps(_mm256_mul_ps(s0, km), a0);
      a1 = _mm256_add_ps(_mm256_mul_ps(s1, km), a1);
      a2 = _mm256_add_ps(_mm256_mul_ps(s2, km), a2);
      a3 = _mm256_add_ps(_mm256_mul_ps(s3, km), a3);
    }
    _mm256_storeu_ps(kv + l, a0);
    _mm256_storeu_ps(kv + l + 8, a1);
    _mm256_storeu_ps(kv + l + 16, a2);
    _mm256_storeu_ps(kv + l + 24, a3);
  }
  for (; l + 8 <= dv; l += 8) {
    __m256 a = _mm256_loadu_ps(kv + l);
    for (std::size_t m = 0; m < dk; ++m) {
      float* row = s + m * dv + l;
      const __m256 sm = _mm256_mul_ps(_mm256_loadu_ps(row), vg);
      _mm256_storeu_ps(row, sm);
      a = _mm256_add_ps(_mm256_mul_ps(sm, _mm256_set1_ps(k[m])), a);
    }
    _mm256_storeu_ps(kv + l, a);
  }
  // These columns run in scalar, with the same per-element order as the vector lanes.
  for (; l < dv; ++l) {
    for (std::size_t m = 0; m < dk; ++m) {
      float& e = s[m * dv + l];
      e = e * g;
      kv[l] = e * k[m] + kv[l];
    }
  }
}

// d is the same for every row m, so each block holds it in registers across the whole sweep. o
// accumulates onto its incoming values.
VEMO_AVX2 void delta_write_read(float* s, std::size_t dk, std::size_t dv, const float* d, const float* k,
                                const float* q, float* o) {
  std::size_t l = 0;
  for (; l + 32 <= dv; l += 32) {
    const __m256 d0 = _mm256_loadu_ps(d + l), d1 = _mm256_loadu_ps(d + l + 8);
    const __m256 d2 = _mm256_loadu_ps(d + l + 16), d3 = _mm256_loadu_ps(d + l + 24);
    __m256 o0 = _mm256_loadu_ps(o + l), o1 = _mm256_loadu_ps(o + l + 8);
    __m256 o2 = _mm256_loadu_ps(o + l + 16), o3 = _mm256_loadu_ps(o + l + 24);
    for (std::size_t m = 0; m < dk; ++m) {
      float* row = s + m * dv + l;
      const __m256 km = _mm256_set1_ps(k[m]);
      const __m256 qm = _mm256_set1_ps(q[m]);
      // The new state is d * k[m] + s, the same operands in the same order as the scalar write.
      const __m256 s0 = _mm256_add_ps(_mm256_mul_ps(d0, km), _mm256_loadu_ps(row));
      const __m256 s1 = _mm256_add_ps(_mm256_mul_ps(d1, km), _mm256_loadu_ps(row + 8));
      const __m256 s2 = _mm256_add_ps(_mm256_mul_ps(d2, km), _mm256_loadu_ps(row + 16));
      const __m256 s3 = _mm256_add_ps(_mm256_mul_ps(d3, km), _mm256_loadu_ps(row + 24));
      _mm256_storeu_ps(row, s0);
      _mm256_storeu_ps(row + 8, s1);
      _mm256_storeu_ps(row + 16, s2);
      _mm256_storeu_ps(row + 24, s3);
      // The read uses the state just written, with the product added onto o last.
      o0 = _mm256_add_ps(o0, _mm256_mul_ps(s0, qm));
      o1 = _mm256_add_ps(o1, _mm256_mul_ps(s1, qm));
      o2 = _mm256_add_ps(o2, _mm256_mul_ps(s2, qm));
      o3 = _mm256_add_ps(o3, _mm256_mul_ps(s3, qm));
    }
    _mm256_storeu_ps(o + l, o0);
    _mm256_storeu_ps(o + l + 8, o1);
    _mm256_storeu_ps(o + l + 16, o2);
    _mm256_storeu_ps(o + l + 24, o3);
  }
  for (; l + 8 <= dv; l += 8) {
    const __m256 dl = _mm256_loadu_ps(d + l);
    __m256 ol = _mm256_loadu_ps(o + l);
    for (std::size_t m = 0; m < dk; ++m) {
      float* row = s + m * dv + l;
      const __m256 sm = _mm256_add_ps(_mm256_mul_ps(dl, _mm256_set1_ps(k[m])), _mm256_loadu_ps(row));
      _mm256_storeu_ps(row, sm);
      ol = _mm256_add_ps(ol, _mm256_mul_ps(sm, _mm256_set1_ps(q[m])));
    }
    _mm256_storeu_ps(o + l, ol);
  }
  // The leftover columns update the state and read it with q one element at a time.
  for (; l < dv; ++l) {
    for (std::size_t m = 0; m < dk; ++m) {
      float& e = s[m * dv + l];
      e = d[l] * k[m] + e;
      o[l] = o[l] + e * q[m];
    }
  }
}

}  // namespace vemo::avx2
