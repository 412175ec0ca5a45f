#pragma once

// The many-row product on AVX-512F: each 16-lane register holds two (x row, w row) pairs as
// two eight-lane halves, so every half runs exactly the fused lanes of dot_avx2_fma. Call
// only when has_avx512(). The unfused leftovers stay outside.

#include <cstddef>

namespace vemo::avx512 {

// x rows per tile of panel(), so that callers can size row groups to whole tiles.
inline constexpr std::size_t tile_rows = 6;

// The lanes of every (x row r, w row o) pair of a rows x outs panel over the whole blocks
// [0, blocks) into acc + r * acc_ld + 8o. x rows are ldx apart, w rows ldw apart. The depth is
// walked in slices of slice_blocks; within a slice each group of eight w rows is read once
// and serves every x row of the panel. With y, the last slice instead writes the sums of the
// lanes (reduce_lanes' order) to y + r * ldy + o, and acc holds only the slices before it.
void panel(const float* x, std::size_t ldx, std::size_t rows, const float* w, std::size_t ldw, std::size_t outs,
           std::size_t blocks, std::size_t slice_blocks, float* acc, std::size_t acc_ld, float* y = nullptr,
           std::size_t ldy = 0);

}  // namespace vemo::avx512
