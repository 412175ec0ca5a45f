#include "exp_avx2.hpp"

#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "exp_rule.hpp"

#define VEMO_AVX2_FMA __attribute__((target("avx2,fma")))

namespace vemo::avx2 {
namespace {

using namespace exp_rule;

// A relative error near 2^-45: |r| <= 1/2, and the terms past the eleventh are below 2^-47.
constexpr std::array<double, 12> kPowerTerms = power_terms<12>();

// Four exponentials of differences known to lie in [kLowest, 0], and the lanes whose rounding is
// in doubt (all bits set).
VEMO_AVX2_FMA inline __m128 exp4(__m128 d, __m256i& doubt) {
  const __m256d t = _mm256_mul_pd(_mm256_cvtps_pd(d), _mm256_set1_pd(1.4426950408889634074));
  const __m256d n = _mm256_round_pd(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_sub_pd(t, n);
  __m256d p = _mm256_set1_pd(kPowerTerms[11]);
#pragma GCC unroll 11
  for (int k = 10; k >= 0; --k) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kPowerTerms[k]));
  // 2^n for the integer n in [-126, 0]: its exponent field alone.
  const __m128i ni = _mm256_cvtpd_epi32(n);
  const __m256i scale = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(ni), _mm256_set1_epi64x(1023)), 52);
  const __m256d y = _mm256_mul_pd(p, _mm256_castsi256_pd(scale));
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x(kBelowFloat));
  doubt = _mm256_and_si256(_mm256_cmpgt_epi64(low, _mm256_set1_epi64x(kHalf - kDoubt)),
                           _mm256_cmpgt_epi64(_mm256_set1_epi64x(kHalf + kDoubt), low));
  return _mm256_cvtpd_ps(y);
}

}  // namespace

VEMO_AVX2_FMA void exp_shifted(float* x, std::size_t n, float shift) {
  const __m256 vshift = _mm256_set1_ps(shift);
  const __m256 lowest = _mm256_set1_ps(kLowest);
  const __m256 zero = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vshift);
    // Ordered comparisons: a NaN difference is outside.
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(d, lowest, _CMP_GE_OQ), _mm256_cmp_ps(d, zero, _CMP_LE_OQ));
    const __m256 clamped = _mm256_blendv_ps(zero, d, inside);
    __m256i doubt_low, doubt_high;
    const __m128 e_low = exp4(_mm256_castps256_ps128(clamped), doubt_low);
    const __m128 e_high = exp4(_mm256_extractf128_ps(clamped, 1), doubt_high);
    _mm256_storeu_ps(x + i, _mm256_set_m128(e_high, e_low));
    // One bit per lane: in doubt (from the 64-bit masks) or outside the range.
    const int doubt = _mm256_movemask_pd(_mm256_castsi256_pd(doubt_low)) |
                      (_mm256_movemask_pd(_mm256_castsi256_pd(doubt_high)) << 4);
    if (const int redo = doubt | (~_mm256_movemask_ps(inside) & 0xff)) {
      alignas(32) float ds[8];
      _mm256_store_ps(ds, d);
      for (int l = 0; l < 8; ++l)
        if (redo & (1 << l)) x[i + l] = std::exp(ds[l]);
    }
  }
  for (; i < n; ++i) x[i] = std::exp(x[i] - shift);
}

}  // namespace vemo::avx2
