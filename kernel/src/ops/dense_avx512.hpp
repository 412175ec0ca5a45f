#pragma once

// The many-row product on AVX-512F: each 16-lane register holds two (x row, w row) pairs as
// two eight-lane halves, so every half runs exactly the fused lanes of dot_avx2_fma. Call
// only when has_avx512(). Adding the lanes together and the unfused leftovers stay outside.

#include <cstddef>

namespace vemo::avx512 {

// x rows per tile of panel(), so that callers can size row groups to whole tiles.
inline constexpr std::size_t tile_rows = 6;

// The lanes of every (x row r, w row o) pair of a rows x outs panel over the whole blocks
// [0, blocks) into acc + r * acc_ld + 8o. x rows are ldx apart, w rows ldw apart. The depth is
// walked in slices of slice_blocks; within a slice each group of eight w rows is read once
// and serves every x row of the panel.
void panel(const float* x, std::size_t ldx, std::size_t rows, const float* w, std::size_t ldw, std::size_t outs,
           std::size_t blocks, std::size_t slice_blocks, float* acc, std::size_t acc_ld);

// out[e] = lanes[8e] + lanes[8e + 1], then + lanes[8e + 2] and so on to lanes[8e + 7], for e < n.
void reduce_lanes(const float* lanes, std::size_t n, float* out);

}  // namespace vemo::avx512
