#pragma once

// The prompt pass's attention tiles on AVX-512F: the same lanes as the AVX2 forms (see
// attention_avx2.hpp), sixteen to a register and with twice the registers, so that more
// positions and more of the head stay in registers per pass. Call only when has_avx512().

#include <cstddef>

namespace vemo::avx512 {

// avx2::tile_scores on 16-lane registers; positions up to the next multiple of 64 may be written.
void tile_scores(const float* const* q, std::size_t rows, const float* kt, std::size_t count, std::size_t dim,
                 float scale, float* const* scores);

// avx2::tile_mix on 16-lane registers.
void tile_mix(const float* const* weights, std::size_t rows, const float* v, std::size_t stride,
              std::size_t positions, std::size_t dim, float* const* out);

}  // namespace vemo::avx512
