#pragma once

// Vector forms of the state passes of the Gated DeltaNet step, compiled for AVX2 without FMA:
// lanes run along the value axis, so each lane keeps the scalar order over the key axis.
// Call only when has_avx2_fma().

#include <cstddef>

namespace vemo::avx2 {

// For m = 0 .. dk-1: row m of s (dv values) *= g, then kv[l] = s[m][l] * k[m] + kv[l].
void delta_decay_read(float* s, std::size_t dk, std::size_t dv, float g, const float* k, float* kv);

// For m = 0 .. dk-1: s[m][l] = d[l] * k[m] + s[m][l], then o[l] = o[l] + s[m][l] * q[m].
void delta_write_read(float* s, std::size_t dk, std::size_t dv, const float* d, const float* k, const float* q,
                      float* o);

}  // namespace vemo::avx2
