#pragma once

// What the vector forms of the softmax's exponentials share (exp_avx2.cpp, exp_avx512.cpp).
// exp(d) for a float d is computed in double, far more exactly than a float holds, and rounded to
// float once. That is the correctly rounded value unless exp(d) lies very near the midpoint
// between two floats. std::exp(float) errs by at most 0.502 of a unit in the last place, so away
// from those midpoints it gives the correctly rounded value too; the few results near one, and
// every d outside [kLowest, 0] (where the float would be subnormal, or for an infinite or NaN
// difference), are taken from std::exp itself.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vemo::exp_rule {

inline constexpr float kLowest = -87.0f;  // exp(-87) is about 1.6e-38, above the smallest normal float

// (r ln 2)^k / k! for k < N: the terms of 2^r.
template <std::size_t N>
constexpr std::array<double, N> power_terms() {
  constexpr double ln2 = 0.6931471805599453094;
  std::array<double, N> c{};
  c[0] = 1.0;
  for (std::size_t k = 1; k < N; ++k) c[k] = c[k - 1] * ln2 / static_cast<double>(k);
  return c;
}

// A double's mantissa keeps 29 bits below a float's. The rounding to float is in doubt when
// those bits are within kDoubt of half of a float's last place: 2^-8 of that place, far more
// than both the double's error and the 0.002 that std::exp may err beyond half a place.
inline constexpr std::int64_t kBelowFloat = (std::int64_t{1} << 29) - 1;
inline constexpr std::int64_t kHalf = std::int64_t{1} << 28;
inline constexpr std::int64_t kDoubt = std::int64_t{1} << 21;

}  // namespace vemo::exp_rule
