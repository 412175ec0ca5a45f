#include "exp_avx512.hpp"

#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "exp_rule.hpp"

#define VEMO_AVX512 __attribute__((target("avx512f")))

// GCC 12 takes the deliberately undefined source inside many AVX-512 intrinsics for an
// uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vemo::avx512 {
namespace {

using namespace exp_rule;

// 2^t (t = d log2 e) is 2^e * 2^(j/16) * 2^r with |r| <= 1/32: a table of sixteen powers, held
// in two registers, leaves a polynomial of degree five (its first dropped term is below 2^-42).
constexpr std::array<double, 6> kPowerTerms = power_terms<6>();

struct Sixteenths {
  __m512d low, high;  // 2^(j/16) for j < 8 and j >= 8
};

VEMO_AVX512 Sixteenths sixteenths() {
  alignas(64) double powers[16];
  for (int j = 0; j < 16; ++j) powers[j] = std::exp2(j / 16.0);
  return {_mm512_load_pd(powers), _mm512_load_pd(powers + 8)};
}

// Eight exponentials of differences in [kLowest, 0]; `doubt` gets the lanes whose rounding is
// in doubt.
VEMO_AVX512 inline __m256 exp8(__m256 d, const Sixteenths& table, __mmask8& doubt) {
  const __m512d t16 = _mm512_mul_pd(_mm512_cvtps_pd(d), _mm512_set1_pd(16.0 * 1.4426950408889634074));
  const __m512d k = _mm512_roundscale_pd(t16, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // r = t - k/16 exactly: both scalings are by powers of two and the difference is small.
  const __m512d r = _mm512_mul_pd(_mm512_sub_pd(t16, k), _mm512_set1_pd(1.0 / 16.0));
  __m512d p = _mm512_set1_pd(kPowerTerms[5]);
#pragma GCC unroll 5
  for (int i = 4; i >= 0; --i) p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kPowerTerms[i]));
  const __m256i ki = _mm512_cvtpd_epi32(k);
  const __m512i j = _mm512_cvtepi32_epi64(_mm256_and_si256(ki, _mm256_set1_epi32(15)));
  const __m512i e = _mm512_cvtepi32_epi64(_mm256_srai_epi32(ki, 4));
  const __m512d y0 = _mm512_mul_pd(p, _mm512_permutex2var_pd(table.low, j, table.high));
  // Times 2^e (e in [-126, 0]) by its exponent field: the product stays a normal double.
  const __m512d y = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(y0), _mm512_slli_epi64(e, 52)));
  const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64(kBelowFloat));
  doubt = _mm512_cmpgt_epi64_mask(low, _mm512_set1_epi64(kHalf - kDoubt)) &
          _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(kHalf + kDoubt), low);
  return _mm512_cvtpd_ps(y);
}

}  // namespace

VEMO_AVX512 void exp_shifted(float* x, std::size_t n, float shift) {
  static const Sixteenths table = sixteenths();
  const __m512 vshift = _mm512_set1_ps(shift);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(x + i), vshift);
    // Ordered comparisons: a NaN difference is outside.
    const __mmask16 inside = _mm512_cmp_ps_mask(d, _mm512_set1_ps(kLowest), _CMP_GE_OQ) &
                             _mm512_cmp_ps_mask(d, _mm512_setzero_ps(), _CMP_LE_OQ);
    const __m512 clamped = _mm512_maskz_mov_ps(inside, d);
    __mmask8 doubt_low, doubt_high;
    const __m256 e_low = exp8(_mm512_castps512_ps256(clamped), table, doubt_low);
    const __m256 e_high =
        exp8(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(clamped), 1)), table, doubt_high);
    _mm512_storeu_ps(x + i, _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(e_low)),
                                                                 _mm256_castps_pd(e_high), 1)));
    if (const unsigned redo = (unsigned(doubt_low) | unsigned(doubt_high) << 8) | (~unsigned(inside) & 0xffffu)) {
      alignas(64) float ds[16];
      _mm512_store_ps(ds, d);
      for (int l = 0; l < 16; ++l)
        if (redo & (1u << l)) x[i + l] = std::exp(ds[l]);
    }
  }
  for (; i < n; ++i) x[i] = std::exp(x[i] - shift);
}

}  // namespace vemo::avx512
