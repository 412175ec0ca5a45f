#include "vemo/kernel/ops/hadamard.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/ranges.h>

#include "vemo/kernel/pool.hpp"

namespace vemo {
namespace {

using f32x4 = float __attribute__((vector_size(16)));
using u64x2 = std::uint64_t __attribute__((vector_size(16)));

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// Columns handled together: a tile's strip of 64 columns is gathered into a contiguous
// buffer that stays in cache while its butterflies run, and each row is read whole lines.
constexpr std::uint64_t kStripCols = 64;
// Floats in one task's strip (512 KiB). A taller tile is transformed in two passes: the
// butterflies within blocks of kStripBudget / kStripCols rows, then those across the blocks.
constexpr std::uint64_t kStripBudget = std::uint64_t{1} << 17;
// Below this many elements a tile is transformed on the calling thread.
constexpr std::uint64_t kParallelMinElements = std::uint64_t{1} << 15;

inline std::uint64_t splitmix_output(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline u64x2 splitmix_output(u64x2 z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline float sign_of(std::uint64_t z) { return (z & 1u) != 0 ? -1.0f : 1.0f; }

inline f32x4 load4(const float* p) {
  f32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, f32x4 v) { std::memcpy(p, &v, sizeof v); }

// One butterfly on `width` adjacent lanes: the same add and subtract per lane as fwht.
inline void butterfly(float* a, float* b, std::uint64_t width) {
  std::uint64_t c = 0;
  for (; c + 4 <= width; c += 4) {
    const f32x4 x = load4(a + c);
    const f32x4 y = load4(b + c);
    store4(a + c, x + y);
    store4(b + c, x - y);
  }
  for (; c < width; ++c) {
    const float x = a[c];
    const float y = b[c];
    a[c] = x + y;
    b[c] = x - y;
  }
}

// Two butterfly stages (h and 2h) on four rows at once: the same adds and subtracts, in the
// same pairing, as running the stages one after the other.
inline void butterfly2(float* a, float* b, float* c, float* d, std::uint64_t width) {
  std::uint64_t i = 0;
  for (; i + 4 <= width; i += 4) {
    const f32x4 w = load4(a + i), x = load4(b + i), y = load4(c + i), z = load4(d + i);
    const f32x4 p = w + x, q = w - x, r = y + z, t = y - z;
    store4(a + i, p + r);
    store4(b + i, q + t);
    store4(c + i, p - r);
    store4(d + i, q - t);
  }
  for (; i < width; ++i) {
    const float p = a[i] + b[i], q = a[i] - b[i], r = c[i] + d[i], t = c[i] - d[i];
    a[i] = p + r;
    b[i] = q + t;
    c[i] = p - r;
    d[i] = q - t;
  }
}

// The butterfly stages of fwht on every column of a t x width row-major strip at once, no
// scaling; t is a power of two.
void butterflies(float* strip, std::uint64_t t, std::uint64_t width) {
  std::uint64_t h = 1;
  for (; 4 * h <= t; h *= 4)
    for (std::uint64_t s = 0; s < t; s += 4 * h)
      for (std::uint64_t j = 0; j < h; ++j) {
        float* row = strip + (s + j) * width;
        butterfly2(row, row + h * width, row + 2 * h * width, row + 3 * h * width, width);
      }
  if (h < t)  // one stage left: h = t / 2
    for (std::uint64_t j = 0; j < h; ++j) butterfly(strip + j * width, strip + (j + h) * width, width);
}

// The normalisation of a length-t fwht, on n values.
void scale_by(float* values, std::uint64_t n, std::uint64_t t) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(t));
  for (std::uint64_t i = 0; i < n; ++i) values[i] *= scale;
}

// fwht of every column of a t x width row-major strip at once; t is a power of two.
void fwht_strip(float* strip, std::uint64_t t, std::uint64_t width) {
  if (t == 1) return;
  butterflies(strip, t, width);
  scale_by(strip, t * width, t);
}

// Rows of `rows` strips, each `width` wide, multiplied by their signs (rows x width values).
void apply_signs(float* strip, const float* signs, std::uint64_t rows, std::uint64_t width) {
  for (std::uint64_t k = 0; k < rows; ++k)
    for (std::uint64_t c = 0; c < width; ++c) strip[k * width + c] = signs[k] * strip[k * width + c];
}

struct TileJob {
  StripSource source;  // the tile's rows to transform
  float* out;          // first element of the tile's first row in the output matrix
  std::uint64_t row0;  // the tile's first row
  std::uint64_t t;
  std::uint64_t cols;
  std::span<const float> signs;  // empty without signs
  bool inverse;
};

void read_rows(const TileJob& job, std::uint64_t r0, std::uint64_t rows, std::uint64_t c0, std::uint64_t width,
               std::vector<float>& strip) {
  strip.resize(rows * width);
  job.source.read(job.source.context, job.row0 + r0, rows, c0, width, strip.data());
}

void write_rows(const TileJob& job, std::uint64_t r0, std::uint64_t rows, std::uint64_t c0, std::uint64_t width,
                const float* strip) {
  for (std::uint64_t k = 0; k < rows; ++k)
    std::memcpy(job.out + (r0 + k) * job.cols + c0, strip + k * width, width * sizeof(float));
}

// Runs body(strip_buffer, task) for tasks 0 .. n-1 on the pool (or on this thread when the tile
// is small), each chunk of tasks with one reused buffer.
template <class Body>
void for_tasks(const TileJob& job, std::uint64_t n, Body body) {
  auto run = [&](std::uint64_t first, std::uint64_t last) {
    std::vector<float> strip;
    for (std::uint64_t i = first; i < last; ++i) body(strip, i);
  };
  if (job.t * job.cols < kParallelMinElements) {
    run(0, n);
    return;
  }
  pool::parallel_for(n, 1, run);
}

// `hadamard_column` for every column of a tile short enough that t x 64 floats stay in cache:
// columns c0 .. c0+width-1 gathered into a strip, transformed as the per-column rule says,
// written back.
void transform_short_tile(const TileJob& job) {
  const std::uint64_t strips = (job.cols + kStripCols - 1) / kStripCols;
  const bool signs = !job.signs.empty();
  for_tasks(job, strips, [&](std::vector<float>& strip, std::uint64_t s) {
    const std::uint64_t c0 = s * kStripCols, width = std::min(kStripCols, job.cols - c0);
    read_rows(job, 0, job.t, c0, width, strip);
    if (signs && !job.inverse) apply_signs(strip.data(), job.signs.data(), job.t, width);
    fwht_strip(strip.data(), job.t, width);
    if (signs && job.inverse) apply_signs(strip.data(), job.signs.data(), job.t, width);
    write_rows(job, 0, job.t, c0, width, strip.data());
  });
}

// The same arithmetic for a tall tile, t = B x C with blocks of B rows: the stages with
// half-block below B pair rows inside one block; the later ones pair row c x B + b with rows of
// other blocks and the same b, which for a fixed b is a length-C transform over c. Each pass
// reads and writes the tile once, and every element sees the same adds and subtracts in the
// same stage order, then the same scaling and signs.
void transform_tall_tile(const TileJob& job) {
  const std::uint64_t strips = (job.cols + kStripCols - 1) / kStripCols;
  const std::uint64_t block = kStripBudget / kStripCols;
  const std::uint64_t blocks = job.t / block;
  const bool signs = !job.signs.empty();

  for_tasks(job, blocks * strips, [&](std::vector<float>& strip, std::uint64_t task) {
    const std::uint64_t r0 = (task / strips) * block, c0 = (task % strips) * kStripCols;
    const std::uint64_t width = std::min(kStripCols, job.cols - c0);
    read_rows(job, r0, block, c0, width, strip);
    if (signs && !job.inverse) apply_signs(strip.data(), job.signs.data() + r0, block, width);
    butterflies(strip.data(), block, width);
    write_rows(job, r0, block, c0, width, strip.data());
  });

  // Rows b0 .. b0+bw-1 of every block side by side: one "row" of the length-blocks transform.
  const std::uint64_t bw = std::max<std::uint64_t>(kStripBudget / (blocks * kStripCols), 1);
  const std::uint64_t chunks = (block + bw - 1) / bw;
  for_tasks(job, chunks * strips, [&](std::vector<float>& strip, std::uint64_t task) {
    const std::uint64_t b0 = (task / strips) * bw, c0 = (task % strips) * kStripCols;
    const std::uint64_t rows = std::min(bw, block - b0), width = std::min(kStripCols, job.cols - c0);
    const std::uint64_t lane = rows * width;
    strip.resize(blocks * lane);
    for (std::uint64_t c = 0; c < blocks; ++c)
      for (std::uint64_t k = 0; k < rows; ++k)
        std::memcpy(strip.data() + c * lane + k * width, job.out + (c * block + b0 + k) * job.cols + c0,
                    width * sizeof(float));
    butterflies(strip.data(), blocks, lane);
    scale_by(strip.data(), blocks * lane, job.t);
    for (std::uint64_t c = 0; c < blocks; ++c) {
      float* part = strip.data() + c * lane;
      if (signs && job.inverse) apply_signs(part, job.signs.data() + c * block + b0, rows, width);
      for (std::uint64_t k = 0; k < rows; ++k)
        std::memcpy(job.out + (c * block + b0 + k) * job.cols + c0, part + k * width, width * sizeof(float));
    }
  });
}

void transform_tile(const TileJob& job) {
  if (job.t * kStripCols <= kStripBudget) {
    transform_short_tile(job);
  } else {
    transform_tall_tile(job);
  }
}

Status check_fwht_length(std::uint64_t n) {
  if (!std::has_single_bit(n)) return fail(ErrorKind::ShapeMismatch, "fwht length must be power of two");
  return {};
}

// The checks made before any tile is written.
Status check_blocked_shape(std::uint64_t rows, std::uint64_t cols, std::uint64_t elements,
                           std::span<const std::uint64_t> tiles) {
  std::uint64_t want = 0;
  if (rows == 0 || cols == 0 || __builtin_mul_overflow(rows, cols, &want) || elements != want)
    return fail(ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch");

  // The sum saturates so that a list that wraps around cannot pass for the row count.
  std::uint64_t covered = 0;
  bool zero_tile = false;
  for (std::uint64_t t : tiles) {
    zero_tile = zero_tile || t == 0;
    if (__builtin_add_overflow(covered, t, &covered)) covered = std::numeric_limits<std::uint64_t>::max();
  }
  if (covered != rows || zero_tile)
    return fail(ErrorKind::ShapeMismatch, "hadamard tiles {} cover {} != rows {}", tiles, covered, rows);
  return {};
}

}  // namespace

Status check_blocked_rows(std::uint64_t rows, std::uint64_t cols, std::uint64_t elements,
                          std::span<const std::uint64_t> tiles) {
  if (Status s = check_blocked_shape(rows, cols, elements, tiles); !s) return s;
  for (std::uint64_t t : tiles)
    if (Status s = check_fwht_length(t); !s) return s;
  return {};
}

Status fwht(std::span<float> x) {
  const std::uint64_t n = x.size();
  if (Status s = check_fwht_length(n); !s) return s;
  fwht_strip(x.data(), n, 1);
  return {};
}

Result<std::vector<std::uint64_t>> pow2_tile_sizes(std::uint64_t k) {
  if (k == 0) return fail(ErrorKind::ShapeMismatch, "pow2_tile_sizes expects k>=1");
  std::vector<std::uint64_t> tiles;
  while (k != 0) {
    const std::uint64_t p = std::bit_floor(k);
    tiles.push_back(p);
    k -= p;
  }
  return tiles;
}

std::vector<float> hadamard_tile_signs(std::uint64_t seed, std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t state = seed ^ (offset * kGolden);
  std::vector<float> signs(size);
  std::uint64_t k = 0;
  if (size >= 4) {
    const u64x2 step = {4 * kGolden, 4 * kGolden};
    u64x2 lo = {state + 1 * kGolden, state + 2 * kGolden};
    u64x2 hi = {state + 3 * kGolden, state + 4 * kGolden};
    for (; k + 4 <= size; k += 4) {
      const u64x2 a = splitmix_output(lo);
      const u64x2 b = splitmix_output(hi);
      signs[k] = sign_of(a[0]);
      signs[k + 1] = sign_of(a[1]);
      signs[k + 2] = sign_of(b[0]);
      signs[k + 3] = sign_of(b[1]);
      lo += step;
      hi += step;
    }
  }
  for (; k < size; ++k) signs[k] = sign_of(splitmix_output(state + (k + 1) * kGolden));
  return signs;
}

Status hadamard_blocked_rows_from(StripSource source, std::span<float> out, std::uint64_t rows, std::uint64_t cols,
                                  bool use_signs, std::uint64_t seed, bool inverse,
                                  std::span<const std::uint64_t> tiles) {
  if (Status s = check_blocked_shape(rows, cols, out.size(), tiles); !s) return s;
  std::uint64_t offset = 0;
  for (std::uint64_t t : tiles) {
    // Every column task of such a tile would fail in fwht before writing anything.
    if (Status s = check_fwht_length(t); !s) return s;
    std::vector<float> signs;
    if (use_signs) signs = hadamard_tile_signs(seed, offset, t);
    transform_tile(TileJob{source, out.data() + offset * cols, offset, t, cols, signs, inverse});
    offset += t;
  }
  return {};
}

Status hadamard_blocked_rows(std::span<float> m, std::uint64_t rows, std::uint64_t cols, bool use_signs,
                             std::uint64_t seed, bool inverse, std::span<const std::uint64_t> tiles) {
  // In place: every task reads exactly the part of m it writes back.
  const auto read = [&](std::uint64_t row0, std::uint64_t n, std::uint64_t col0, std::uint64_t width, float* strip) {
    for (std::uint64_t k = 0; k < n; ++k)
      std::memcpy(strip + k * width, m.data() + (row0 + k) * cols + col0, width * sizeof(float));
  };
  return hadamard_blocked_rows_from(read, m, rows, cols, use_signs, seed, inverse, tiles);
}

}  // namespace vemo
