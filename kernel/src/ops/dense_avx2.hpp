#pragma once

// The fused eight-lane parts of the dense products, compiled for AVX2 and FMA alone; call them
// only when has_avx2_fma(). They leave the lanes in memory: adding the lanes together and the
// unfused leftovers happens in portable code.

#include <cstddef>

namespace vemo::avx2 {

// lanes[l] = a[8j + l] x b[8j + l] + lanes[l] over blocks j = 0 .. blocks-1, fused, from 0.
void dot_lanes(const float* a, const float* b, std::size_t blocks, float* lanes);

// dot_lanes(w row o, x) for o = 0 .. count-1 into lanes[8o .. 8o + 7]; w rows are ld apart.
void dot_lanes_rows(const float* w, std::size_t ld, const float* x, std::size_t blocks, std::size_t count,
                    float* lanes);

// Continues the lane sums of an mr x nr tile (mr <= 4 x rows, nr <= 3 w rows) over `blocks`
// further blocks of eight. The x rows are packed: block b of tile row i at xp + 8 * (4b + i);
// the w rows are ld apart. The lanes of pair (i, j) are at acc + i * acc_ld + 8j.
void accumulate_tile(const float* xp, const float* w, std::size_t ld, std::size_t blocks, std::size_t mr,
                     std::size_t nr, float* acc, std::size_t acc_ld);

}  // namespace vemo::avx2
