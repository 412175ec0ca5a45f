#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// Normalised Walsh-Hadamard transform in natural order, in place; its own inverse.
// A single element is left as it is.
Status fwht(std::span<float> x);

// The set bits of k from the highest down: 1536 -> [1024, 512].
Result<std::vector<std::uint64_t>> pow2_tile_sizes(std::uint64_t k);

// The +1/-1 signs of the tile that starts at row `offset`: SplitMix64 outputs 1..size of a
// stream seeded with seed ^ (offset * golden ratio), negative when the output is odd.
std::vector<float> hadamard_tile_signs(std::uint64_t seed, std::uint64_t offset, std::uint64_t size);

// Rotates a rows x cols row-major matrix along its rows, tile by tile. Forward is H(Dv) per
// tile column, inverse D(Hv); D holds the tile's signs when use_signs is set. A tile that is
// not a power of two fails after the tiles before it have been written back.
Status hadamard_blocked_rows(std::span<float> m, std::uint64_t rows, std::uint64_t cols, bool use_signs,
                             std::uint64_t seed, bool inverse, std::span<const std::uint64_t> tiles);

}  // namespace vemo
