#include "vemo/kernel/ops/dense.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dense_avx2.hpp"
#include "dense_avx512.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/kernel/ops/hadamard.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/row_groups.hpp"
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

// The unfused leftovers of dot_avx2_fma added to the sum of its lanes.
float add_leftovers(float s, const float* a, const float* b, std::size_t from, std::size_t n) {
  for (std::size_t k = from; k < n; ++k) s = s + a[k] * b[k];
  return s;
}

// The scalar end of dot_avx2_fma: the eight lanes left to right, then the unfused leftovers.
float finish_lanes(const float* lanes, const float* a, const float* b, std::size_t from, std::size_t n) {
  float s = lanes[0] + lanes[1];
  for (int l = 2; l < 8; ++l) s = s + lanes[l];
  return add_leftovers(s, a, b, from, n);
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
    avx2::reduce_lanes(lanes, count, y + o);
    if (in_f % 8 != 0)
      for (std::size_t c = 0; c < count; ++c) y[o + c] = add_leftovers(y[o + c], w + (o + c) * in_f, x, 8 * blocks, in_f);
  }
}

// The register-blocked kernels of one instruction set for many rows (see panel() beside them).
// A panel_sums kernel adds the lanes itself and writes y; otherwise reduce does it afterwards.
struct ManyRowKernels {
  std::size_t tile_rows;
  void (*panel)(const float* x, std::size_t ldx, std::size_t rows, const float* w, std::size_t ldw, std::size_t outs,
                std::size_t blocks, std::size_t slice_blocks, float* acc, std::size_t acc_ld);
  void (*reduce)(const float* lanes, std::size_t n, float* out);
  void (*panel_sums)(const float* x, std::size_t ldx, std::size_t rows, const float* w, std::size_t ldw,
                     std::size_t outs, std::size_t blocks, std::size_t slice_blocks, float* acc, std::size_t acc_ld,
                     float* y, std::size_t ldy);
};

constexpr ManyRowKernels avx512_kernels{avx512::tile_rows, nullptr, nullptr, avx512::panel};
constexpr ManyRowKernels avx2_kernels{avx2::tile_rows, avx2::panel, avx2::reduce_lanes, nullptr};

// Many rows: a task is a group of up to group_limit x rows by a panel of up to panel_limit w
// rows. Within a task each weight is read from memory once for all rows of the group; the
// depth goes in slices so that the group's x slice stays in the second-level cache. Only the
// lanes are carried from slice to slice, so every pair keeps the order of its own one-row product.
constexpr std::size_t group_limit = 128;
constexpr std::size_t panel_limit = 64;
constexpr std::size_t slice_blocks = 64;

void many_rows(const float* x, const float* w, std::size_t rows, std::size_t out_f, std::size_t in_f, float* y,
               const ManyRowKernels& k) {
  const std::size_t blocks = in_f / 8;
  const RowGroups groups = row_groups(rows, group_limit, k.tile_rows);
  // Fewer w rows per task when that is what it takes to give every thread four tasks, so that
  // stealing evens out threads that other work on the machine holds up.
  std::size_t outs = panel_limit;
  while (outs > 16 && groups.count * ((out_f + outs - 1) / outs) < 4 * pool::thread_count()) outs /= 2;
  const std::size_t panels = (out_f + outs - 1) / outs;
  const std::size_t task_macs = std::min(rows, groups.size) * std::min(out_f, outs) * in_f;
  pool::parallel_for(groups.count * panels, std::max<std::size_t>(1, task_work / task_macs), [&](std::size_t t0,
                                                                                          std::size_t t1) {
    thread_local std::vector<float> acc;
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t r0 = groups.begin(t / panels), r1 = groups.end(t / panels);
      const std::size_t o0 = (t % panels) * outs, nc = std::min(outs, out_f - o0);
      if (acc.size() < (r1 - r0) * nc * 8) acc.resize((r1 - r0) * nc * 8);
      if (k.panel_sums != nullptr) {
        k.panel_sums(x + r0 * in_f, in_f, r1 - r0, w + o0 * in_f, in_f, nc, blocks, slice_blocks, acc.data(), nc * 8,
                     y + r0 * out_f + o0, out_f);
      } else {
        k.panel(x + r0 * in_f, in_f, r1 - r0, w + o0 * in_f, in_f, nc, blocks, slice_blocks, acc.data(), nc * 8);
      }
      for (std::size_t r = r0; r < r1; ++r) {
        float* yr = y + r * out_f + o0;
        if (k.panel_sums == nullptr) k.reduce(acc.data() + (r - r0) * nc * 8, nc, yr);
        if (in_f % 8 != 0)
          for (std::size_t o = 0; o < nc; ++o)
            yr[o] = add_leftovers(yr[o], w + (o0 + o) * in_f, x + r * in_f, 8 * blocks, in_f);
      }
    }
  });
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

  // Below eight elements dot_avx2_fma is the sequential sum.
  if (!has_avx2_fma() || in_f < 8) {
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
  many_rows(x.data(), w.data(), rows, out_f, in_f, y.data(), has_avx512() ? avx512_kernels : avx2_kernels);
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
