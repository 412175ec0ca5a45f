#pragma once

// The exponentials of a softmax, eight at a time, equal bit for bit to std::exp one by one.
// Call only when has_avx2_fma().

#include <cstddef>

namespace vemo::avx2 {

// x[i] = std::exp(x[i] - shift) for every i < n, the difference rounded to float first.
void exp_shifted(float* x, std::size_t n, float shift);

}  // namespace vemo::avx2
