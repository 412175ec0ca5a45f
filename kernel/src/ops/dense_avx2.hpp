#pragma once

// The fused eight-lane parts of the dense products, compiled for AVX2 and FMA alone; call them
// only when has_avx2_fma(). They leave the lanes in memory: adding the lanes together and the
// unfused leftovers happens in portable code (or in reduce_lanes, which adds in the same order).

#include <cstddef>

namespace vemo::avx2 {

// x rows per tile of panel(), so that callers can size row groups to whole tiles.
inline constexpr std::size_t tile_rows = 4;

// lanes[l] = a[8j + l] x b[8j + l] + lanes[l] over blocks j = 0 .. blocks-1, fused, from 0.
void dot_lanes(const float* a, const float* b, std::size_t blocks, float* lanes);

// dot_lanes(w row o, x) for o = 0 .. count-1 into lanes[8o .. 8o + 7]; w rows are ld apart.
void dot_lanes_rows(const float* w, std::size_t ld, const float* x, std::size_t blocks, std::size_t count,
                    float* lanes);

// The lanes of every (x row r, w row o) pair of a rows x outs panel over the whole blocks
// [0, blocks) into acc + r * acc_ld + 8o. x rows are ldx apart, w rows ldw apart. The depth is
// walked in slices of slice_blocks; within a slice each group of three w rows stays in the
// first-level cache while every x row of the panel passes it.
void panel(const float* x, std::size_t ldx, std::size_t rows, const float* w, std::size_t ldw, std::size_t outs,
           std::size_t blocks, std::size_t slice_blocks, float* acc, std::size_t acc_ld);

// out[e] = lanes[8e] + lanes[8e + 1], then + lanes[8e + 2] and so on to lanes[8e + 7], for e < n.
void reduce_lanes(const float* lanes, std::size_t n, float* out);

}  // namespace vemo::avx2
