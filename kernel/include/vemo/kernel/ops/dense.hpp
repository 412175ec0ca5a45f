#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// y = x . W^T. x: rows x in_f, w: out_f x in_f, y: rows x out_f, all row-major. Each element
// is summed in index order, every product rounded before it is added; on the calling thread.
Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                                  std::uint64_t in_f);

// The same product on the pool. With AVX2 and FMA each element is dot_avx2_fma(W row, x row),
// otherwise exactly what linear gives. Rows are blocked together so each weight row is read
// once for up to 128 x rows (with AVX-512 where the processor has it, two pairs to a
// register); every element still comes out bit for bit as its own one-row product would.
Result<std::vector<float>> linear_parallel(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                                           std::uint64_t in_f);

// linear_parallel written into y (rows x out_f values), so that a caller can reuse one buffer
// across calls; y of any other length is a shape mismatch. y is only written, never cleared
// first, and the call makes no buffer of its own once each pool thread has run one as large.
Status linear_parallel_into(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                            std::uint64_t in_f, std::span<float> y);

// Eight fused lanes over the whole blocks of eight (lane l takes elements 8j + l), the lanes
// added left to right, then the n mod 8 leftovers added unfused. a and b have equal length.
// Gives the same bits on a processor without AVX2 or FMA, only slower.
float dot_avx2_fma(std::span<const float> a, std::span<const float> b);

// The product with a weight stored rotated along its rows (output axis): linear, then the
// inverse blocked Hadamard rotation of every output row with the power-of-two tiles of out_f.
Result<std::vector<float>> hdm_linear(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                                      std::uint64_t in_f, bool use_signs, std::uint64_t seed);

}  // namespace vemo
