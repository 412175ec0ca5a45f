#include "vemo/kernel/ops/dense.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "dense_avx2.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/kernel/ops/hadamard.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

__extension__ using u128 = unsigned __int128;

Status check_linear_shapes(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                           std::uint64_t in_f) {
  const bool x_ok = in_f == 0 ? x.empty() : x.size() % in_f == 0;
  if (!x_ok) return fail(ErrorKind::ShapeMismatch, "linear x len {} not divisible by in_f {}", x.size(), in_f);
  if (!shape::is_product(w.size(), out_f, in_f)) {
    return fail(ErrorKind::ShapeMismatch, "linear weight length mismatch: got {} want out_f*in_f={}*{}={}", w.size(),
                out_f, in_f, static_cast<u128>(out_f) * in_f);
  }
  if (in_f == 0) return fail(ErrorKind::ShapeMismatch, "linear x len {} not divisible by in_f {}", x.size(), in_f);
  return {};
}

// The sequential sum: index order, each product rounded before it is added.
float sequential_dot(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t k = 0; k < n; ++k) s = s + a[k] * b[k];
  return s;
}

// The scalar end of dot_avx2_fma: the eight lanes left to right, then the unfused leftovers.
float finish_lanes(const float* lanes, const float* a, const float* b, std::size_t from, std::size_t n) {
  float s = lanes[0] + lanes[1];
  for (int l = 2; l < 8; ++l) s = s + lanes[l];
  for (std::size_t k = from; k < n; ++k) s = s + a[k] * b[k];
  return s;
}

// The fused lanes of dot_avx2_fma without the instructions; fmaf rounds once, as they do.
void emulated_dot_lanes(const float* a, const float* b, std::size_t blocks, float* lanes) {
  std::fill(lanes, lanes + 8, 0.0f);
  for (std::size_t j = 0; j < blocks; ++j)
    for (int l = 0; l < 8; ++l) lanes[l] = std::fmaf(a[8 * j + l], b[8 * j + l], lanes[l]);
}

// The task body of one output element on a processor without AVX2 and FMA.
float linear_element(const float* x, const float* w, std::size_t out_f, std::size_t in_f, std::size_t i) {
  const std::size_t r = i / out_f;
  const std::size_t o = i % out_f;
  return sequential_dot(x + r * in_f, w + o * in_f, in_f);
}

// Tasks stay near this many multiply-adds so that small products run on the caller alone and
// large ones spread over every pool thread.
constexpr std::size_t task_work = std::size_t{1} << 15;

// One x row against the weight rows [o0, o1): memory-bound, so W streams once, four rows at a time.
void one_row_avx2(const float* x, const float* w, std::size_t in_f, std::size_t o0, std::size_t o1, float* y) {
  constexpr std::size_t step = 16;
  float lanes[8 * step];
  const std::size_t blocks = in_f / 8;
  for (std::size_t o = o0; o < o1; o += step) {
    const std::size_t count = std::min(step, o1 - o);
    avx2::dot_lanes_rows(w + o * in_f, in_f, x, blocks, count, lanes);
    for (std::size_t c = 0; c < count; ++c)
      y[o + c] = finish_lanes(lanes + 8 * c, w + (o + c) * in_f, x, 8 * blocks, in_f);
  }
}

// Register blocking for many rows: a 4 x 3 tile of (x row, w row) pairs runs twelve independent
// lane chains and each weight load serves four x rows. The depth is cut into slices; within a
// slice a chunk of packed x tiles stays in the first-level cache while every weight tile of the
// task passes it. Only the lanes are carried from slice to slice, so every pair keeps the
// order of its own one-row product.
constexpr std::size_t block_rows = 64;    // x rows per task, a multiple of 4
constexpr std::size_t block_outs = 48;    // w rows per task, a multiple of 3
constexpr std::size_t slice_blocks = 64;  // blocks of eight per depth slice
constexpr std::size_t chunk_tiles = 2;    // x tiles kept in the first-level cache together

// The whole blocks of x in tiles of four rows, block by block (block b of tile row i at
// 8 * (4b + i) within the tile), so that a tile streams from one run of memory.
std::unique_ptr<float[]> pack_tiles(const float* x, std::size_t rows, std::size_t in_f, std::size_t blocks) {
  const std::size_t tiles = (rows + 3) / 4;
  auto packed = std::make_unique_for_overwrite<float[]>(tiles * blocks * 32);
  const std::size_t grain = std::max<std::size_t>(1, task_work / (32 * blocks + 1));
  pool::parallel_for(tiles, grain, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t)
      for (std::size_t i = 0; i < std::min<std::size_t>(4, rows - 4 * t); ++i)
        for (std::size_t b = 0; b < blocks; ++b)
          std::copy_n(x + (4 * t + i) * in_f + 8 * b, 8, packed.get() + t * blocks * 32 + 8 * (4 * b + i));
  });
  return packed;
}

void block_avx2(const float* x, const float* packed, const float* w, std::size_t in_f, std::size_t out_f,
                std::size_t r0, std::size_t r1, std::size_t o0, std::size_t o1, float* y) {
  const std::size_t blocks = in_f / 8;
  const std::size_t nc = o1 - o0;
  thread_local std::vector<float> acc;
  acc.assign((r1 - r0) * nc * 8, 0.0f);
  const std::size_t calls = ((r1 - r0 + 3) / 4) * ((nc + 2) / 3);
  for (std::size_t kb = 0; kb < blocks; kb += slice_blocks) {
    const std::size_t nb = std::min(slice_blocks, blocks - kb);
    // The weights of the next slice come from memory in short strided runs that the hardware
    // does not prefetch well: fetch them a few lines per call while this slice is computed.
    const std::size_t next_kb = kb + slice_blocks;
    const std::size_t row_lines = next_kb < blocks ? (std::min(slice_blocks, blocks - next_kb) * 8 + 15) / 16 : 0;
    const std::size_t per_call = (nc * row_lines + calls - 1) / calls;
    std::size_t pf_row = 0, pf_line = 0;
    for (std::size_t rc = r0; rc < r1; rc += 4 * chunk_tiles) {
      const std::size_t rc1 = std::min(r1, rc + 4 * chunk_tiles);
      for (std::size_t o = o0; o < o1; o += 3) {
        for (std::size_t r = rc; r < rc1; r += 4) {
          for (std::size_t n = 0; n < per_call && pf_row < nc; ++n) {
            __builtin_prefetch(w + (o0 + pf_row) * in_f + 8 * next_kb + 16 * pf_line, 0, 3);
            if (++pf_line == row_lines) {
              pf_line = 0;
              ++pf_row;
            }
          }
          avx2::accumulate_tile(packed + (r / 4) * blocks * 32 + kb * 32, w + o * in_f + 8 * kb, in_f, nb,
                                std::min<std::size_t>(4, r1 - r), std::min<std::size_t>(3, o1 - o),
                                acc.data() + ((r - r0) * nc + (o - o0)) * 8, nc * 8);
        }
      }
    }
  }
  for (std::size_t r = r0; r < r1; ++r)
    for (std::size_t o = o0; o < o1; ++o)
      y[r * out_f + o] =
          finish_lanes(acc.data() + ((r - r0) * nc + (o - o0)) * 8, w + o * in_f, x + r * in_f, 8 * blocks, in_f);
}

}  // namespace

Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                                  std::uint64_t in_f) {
  if (Status s = check_linear_shapes(x, w, out_f, in_f); !s) return std::unexpected(std::move(s.error()));
  const std::size_t rows = x.size() / in_f;
  std::vector<float> y(rows * out_f, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out_f; ++o) y[r * out_f + o] = sequential_dot(&x[r * in_f], &w[o * in_f], in_f);
  return y;
}

Result<std::vector<float>> linear_parallel(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                                           std::uint64_t in_f) {
  if (Status s = check_linear_shapes(x, w, out_f, in_f); !s) return std::unexpected(std::move(s.error()));
  std::vector<float> y(x.size() / in_f * out_f);
  if (Status s = linear_parallel_into(x, w, out_f, in_f, y); !s) return std::unexpected(std::move(s.error()));
  return y;
}

Status linear_parallel_into(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                            std::uint64_t in_f, std::span<float> y) {
  if (Status s = check_linear_shapes(x, w, out_f, in_f); !s) return s;
  const std::size_t rows = x.size() / in_f;
  if (!shape::is_product(y.size(), rows, out_f)) {
    return fail(ErrorKind::ShapeMismatch, "linear output length {} want rows*out_f={}*{}", y.size(), rows, out_f);
  }
  if (y.empty()) return {};

  if (!has_avx2_fma()) {
    pool::parallel_fill(y, std::max<std::size_t>(1, task_work / in_f),
                        [&](std::size_t i) { return linear_element(x.data(), w.data(), out_f, in_f, i); });
    return {};
  }
  if (rows == 1) {
    pool::parallel_for(out_f, std::max<std::size_t>(1, task_work / in_f), [&](std::size_t o0, std::size_t o1) {
      one_row_avx2(x.data(), w.data(), in_f, o0, o1, y.data());
    });
    return {};
  }
  const std::unique_ptr<float[]> packed = pack_tiles(x.data(), rows, in_f, in_f / 8);
  const std::size_t tiles_r = (rows + block_rows - 1) / block_rows;
  const std::size_t tiles_o = (out_f + block_outs - 1) / block_outs;
  const std::size_t tile_work = std::min(rows, block_rows) * std::min<std::size_t>(out_f, block_outs) * in_f;
  pool::parallel_for(tiles_r * tiles_o, std::max<std::size_t>(1, task_work / tile_work),
                     [&](std::size_t t0, std::size_t t1) {
                       for (std::size_t t = t0; t < t1; ++t) {
                         const std::size_t r0 = (t / tiles_o) * block_rows;
                         const std::size_t o0 = (t % tiles_o) * block_outs;
                         block_avx2(x.data(), packed.get(), w.data(), in_f, out_f, r0, std::min(rows, r0 + block_rows),
                                    o0, std::min<std::size_t>(out_f, o0 + block_outs), y.data());
                       }
                     });
  return {};
}

float dot_avx2_fma(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size();
  const std::size_t blocks = n / 8;
  float lanes[8];
  if (has_avx2_fma()) {
    avx2::dot_lanes(a.data(), b.data(), blocks, lanes);
  } else {
    emulated_dot_lanes(a.data(), b.data(), blocks, lanes);
  }
  return finish_lanes(lanes, a.data(), b.data(), 8 * blocks, n);
}

Result<std::vector<float>> hdm_linear(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                                      std::uint64_t in_f, bool use_signs, std::uint64_t seed) {
  Result<std::vector<float>> y = linear(x, w, out_f, in_f);
  if (!y) return y;
  if (out_f == 0 || y->size() % out_f != 0)
    return fail(ErrorKind::ShapeMismatch, "hdm_linear output not divisible by out_f");
  for (std::size_t r = 0; r < y->size() / out_f; ++r) {
    Result<std::vector<std::uint64_t>> tiles = pow2_tile_sizes(out_f);
    if (!tiles) return std::unexpected(std::move(tiles.error()));
    const std::span<float> row(y->data() + r * out_f, out_f);
    if (Status s = hadamard_blocked_rows(row, out_f, 1, use_signs, seed, true, *tiles); !s)
      return std::unexpected(std::move(s.error()));
  }
  return y;
}

}  // namespace vemo
