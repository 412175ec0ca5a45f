#pragma once

#include <concepts>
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

// What hadamard_blocked_rows would fail with for a matrix of `elements` values, found without
// one: for callers that must know before they make the matrix.
Status check_blocked_rows(std::uint64_t rows, std::uint64_t cols, std::uint64_t elements,
                          std::span<const std::uint64_t> tiles);

// Where hadamard_blocked_rows_from reads the matrix it transforms: read(context, row0, rows,
// col0, width, strip) writes rows row0 .. row0+rows-1, columns col0 .. col0+width-1 into
// strip (rows x width, row-major). Called from pool threads, each call for its own part.
struct StripSource {
  const void* context;
  void (*read)(const void* context, std::uint64_t row0, std::uint64_t rows, std::uint64_t col0, std::uint64_t width,
               float* strip);
};

// hadamard_blocked_rows of a matrix that is produced piece by piece instead of stored, the
// result written to out (rows x cols): the same checks, the same bits, each element written
// once. A source may read out itself, for each part is read before it is written.
Status hadamard_blocked_rows_from(StripSource source, std::span<float> out, std::uint64_t rows, std::uint64_t cols,
                                  bool use_signs, std::uint64_t seed, bool inverse,
                                  std::span<const std::uint64_t> tiles);

template <class Read>
  requires std::invocable<const Read&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, float*>
Status hadamard_blocked_rows_from(const Read& read, std::span<float> out, std::uint64_t rows, std::uint64_t cols,
                                  bool use_signs, std::uint64_t seed, bool inverse,
                                  std::span<const std::uint64_t> tiles) {
  const StripSource source{&read, [](const void* context, std::uint64_t row0, std::uint64_t n, std::uint64_t col0,
                                     std::uint64_t width, float* strip) {
                             (*static_cast<const Read*>(context))(row0, n, col0, width, strip);
                           }};
  return hadamard_blocked_rows_from(source, out, rows, cols, use_signs, seed, inverse, tiles);
}

}  // namespace vemo
