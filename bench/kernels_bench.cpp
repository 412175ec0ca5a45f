// CPU kernel benchmarks. The shared machines are noisy, so each benchmark measures its own
// yardstick in the same loop and reports the ratio:
//  - decode product (1 x 4096 by 4096 x 4096) against a parallel sum over an equally large
//    buffer (memory bandwidth);
//  - prefill product (64 x 4096 by 4096 x 4096) against independent eight-lane FMA chains on
//    every pool thread (compute peak), and against 64 one-row products;
//  - attention over 2048 cached positions and one Gated DeltaNet step, in microseconds.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "fma_probe.hpp"

#include "vemo/kernel/ops/attention.hpp"
#include "vemo/kernel/ops/dense.hpp"
#include "vemo/kernel/ops/recurrent.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/simd.hpp"
#include "vemo/sys/cpu.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

constexpr std::size_t kDim = 4096;

// Sum of one chunk with eight independent vector sums, so that memory and not the adder bounds it.
__attribute__((target("avx2"))) double chunk_sum(const float* p, std::size_t n) {
  __m256 a[8];
  for (auto& v : a) v = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64)
    for (int c = 0; c < 8; ++c) a[c] = _mm256_add_ps(a[c], _mm256_loadu_ps(p + i + 8 * c));
  alignas(32) float lanes[8];
  for (int c = 1; c < 8; ++c) a[0] = _mm256_add_ps(a[0], a[c]);
  _mm256_store_ps(lanes, a[0]);
  double s = 0;
  for (float l : lanes) s += l;
  for (; i < n; ++i) s += p[i];
  return s;
}

// Memory-bandwidth probe: a parallel sum over the buffer on the pool. Returns seconds.
double bandwidth_probe(const std::vector<float>& buffer) {
  std::atomic<double> total{0};
  const Clock::time_point start = Clock::now();
  vemo::pool::parallel_for(buffer.size(), 32768, [&](std::size_t b, std::size_t e) {
    const double s = chunk_sum(buffer.data() + b, e - b);
    double old = total.load();
    while (!total.compare_exchange_weak(old, old + s)) {
    }
  });
  const double t = seconds_since(start);
  benchmark::DoNotOptimize(total.load());
  return t;
}

using vemo::bench::fma_peak_probe;

void BM_DecodeProduct(benchmark::State& state) {
  const std::vector<float> w = random_floats(kDim * kDim, 1);
  const std::vector<float> x = random_floats(kDim, 2);
  const std::vector<float> probe_buffer = random_floats(kDim * kDim, 3);
  const double bytes = static_cast<double>(w.size() * sizeof(float));
  double product_seconds = 0, probe_seconds = 0;
  double best_product = 1e30, best_probe = 1e30;
  for (auto _ : state) {
    const double probe = bandwidth_probe(probe_buffer);
    const Clock::time_point start = Clock::now();
    auto y = vemo::linear_parallel(x, w, kDim, kDim);
    const double t = seconds_since(start);
    benchmark::DoNotOptimize(y);
    probe_seconds += probe;
    product_seconds += t;
    best_probe = std::min(best_probe, probe);
    best_product = std::min(best_product, t);
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_GBps"] = bytes * n / product_seconds / 1e9;
  state.counters["probe_GBps"] = bytes * n / probe_seconds / 1e9;
  state.counters["ratio"] = probe_seconds / product_seconds;
  // Best iteration against best iteration: the least disturbed by other work on the machine.
  state.counters["ratio_best"] = best_probe / best_product;
  state.counters["threads"] = static_cast<double>(vemo::pool::thread_count());
}
BENCHMARK(BM_DecodeProduct)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_PrefillProduct(benchmark::State& state) {
  constexpr std::size_t rows = 64;
  const std::vector<float> w = random_floats(kDim * kDim, 1);
  const std::vector<float> x = random_floats(rows * kDim, 4);
  const double flops = 2.0 * rows * kDim * kDim;

  // The batched product must equal 64 one-row products bit for bit.
  const std::vector<float> batched = vemo::linear_parallel(x, w, kDim, kDim).value();
  bool identical = true;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::vector<float> one = vemo::linear_parallel(std::span(x).subspan(r * kDim, kDim), w, kDim, kDim).value();
    identical = identical && std::memcmp(one.data(), batched.data() + r * kDim, kDim * sizeof(float)) == 0;
  }

  double batched_seconds = 0, rows_seconds = 0, peak_flops = 0;
  double best_batched = 1e30, best_rows = 1e30, best_peak = 0;
  for (auto _ : state) {
    const double peak = fma_peak_probe();
    Clock::time_point start = Clock::now();
    auto y = vemo::linear_parallel(x, w, kDim, kDim);
    const double t = seconds_since(start);
    benchmark::DoNotOptimize(y);
    start = Clock::now();
    for (std::size_t r = 0; r < rows; ++r) {
      auto one = vemo::linear_parallel(std::span(x).subspan(r * kDim, kDim), w, kDim, kDim);
      benchmark::DoNotOptimize(one);
    }
    const double t_rows = seconds_since(start);
    peak_flops += peak;
    batched_seconds += t;
    rows_seconds += t_rows;
    best_peak = std::max(best_peak, peak);
    best_batched = std::min(best_batched, t);
    best_rows = std::min(best_rows, t_rows);
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  const double gflops = flops * n / batched_seconds / 1e9;
  state.counters["prefill_GFLOPs"] = gflops;
  state.counters["peak_GFLOPs"] = peak_flops / n / 1e9;
  state.counters["ratio"] = gflops / (peak_flops / n / 1e9);
  state.counters["ratio_best"] = flops / best_batched / best_peak;
  state.counters["speedup_vs_64_rows"] = rows_seconds / batched_seconds;
  state.counters["speedup_best"] = best_rows / best_batched;
  state.counters["bit_identical"] = identical ? 1 : 0;
}
BENCHMARK(BM_PrefillProduct)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// Argument 1 forces the scalar path, for comparison.
struct ScalarIf {
  explicit ScalarIf(bool on) : on(on) {
    if (on) vemo::sys::override_cpu_features({});
  }
  ~ScalarIf() {
    if (on) vemo::sys::reset_cpu_features();
  }
  bool on;
};

void BM_Attention(benchmark::State& state) {
  ScalarIf scalar(state.range(0) == 1);
  constexpr std::size_t heads = 16, kv_heads = 8, dim = 128, positions = 2048;
  const std::vector<float> q = random_floats(heads * dim, 5);
  const std::vector<float> k = random_floats(positions * kv_heads * dim, 6);
  const std::vector<float> v = random_floats(positions * kv_heads * dim, 7);
  for (auto _ : state) {
    auto out = vemo::attention(q, k, v, heads, kv_heads, dim, 0.088388f);
    benchmark::DoNotOptimize(out);
  }
  state.counters["us_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Attention)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GatedDeltaStep(benchmark::State& state) {
  ScalarIf scalar(state.range(0) == 1);
  constexpr std::size_t heads = 16, dk = 128, dv = 128;
  const std::vector<float> q = random_floats(heads * dk, 8);
  const std::vector<float> k = random_floats(heads * dk, 9);
  const std::vector<float> v = random_floats(heads * dv, 10);
  const std::vector<float> g(heads, 0.97f), beta(heads, 0.5f);
  std::vector<float> s = random_floats(heads * dk * dv, 11);
  const vemo::GatedDeltaArgs args{q, k, v, g, beta, s, heads, dk, dv};
  for (auto _ : state) {
    auto out = vemo::gated_delta_step(args);
    benchmark::DoNotOptimize(out);
  }
  state.counters["us_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatedDeltaStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
