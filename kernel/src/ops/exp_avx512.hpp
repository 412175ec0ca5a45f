#pragma once

// avx2::exp_shifted (see exp_avx2.hpp) sixteen at a time. Call only when has_avx512().

#include <cstddef>

namespace vemo::avx512 {

// x[i] = std::exp(x[i] - shift) for every i < n, the difference rounded to float first.
void exp_shifted(float* x, std::size_t n, float shift);

}  // namespace vemo::avx512
