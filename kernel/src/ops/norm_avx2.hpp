#pragma once

// Eight rows of an RMS norm at once, one row per lane: each lane adds its row's squares in
// index order, each product rounded before it is added, so it gives the scalar sum's bits.
// Call only when has_avx2_fma().

#include <cstddef>

namespace vemo::avx2 {

// inv[r] = 1 / sqrtf(sum of x[r * n + j]^2 over j increasing / n + eps) for the eight rows r.
void inverse_rms_rows8(const float* x, std::size_t n, float eps, float* inv);

}  // namespace vemo::avx2
