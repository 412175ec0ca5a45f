// CPU kernel benchmarks. The shared machines are noisy, so each benchmark measures its own
// yardstick in the same loop and reports the ratio (mean and best-of-iterations):
//  - decode products (1 x 4096 by 4096 x 4096, and the seven one-row products of a Qwen3-0.6B
//    layer over several layers' distinct weights) against a parallel sum over an equally large
//    buffer (memory bandwidth);
//  - prefill products (64 x 4096 by 4096 x 4096, and the seven products of a Qwen3-0.6B layer
//    at 16 to 512 rows) against independent FMA chains of the path's width on every pool
//    thread (compute peak), the first also against 64 one-row products;
//  - the pool's cost of one parallel loop that does nothing;
//  - attention over 2048 cached positions and one Gated DeltaNet step.
// Paths are named by the last part of the name: "avx512", "avx2" and "scalar" (the detected
// features are narrowed for the benchmark; a path the processor lacks is skipped).

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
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

// The instruction-set paths of the kernels. Narrowing the detected features selects one.
enum class Path { Avx512, Avx2, Scalar };

const char* path_name(Path p) { return p == Path::Avx512 ? "avx512" : p == Path::Avx2 ? "avx2" : "scalar"; }

bool path_available(Path p) {
  const vemo::sys::CpuFeatures& f = vemo::sys::cpu_features();
  return p == Path::Scalar || (f.avx2 && f.fma && (p == Path::Avx2 || f.avx512f));
}

// Keeps only the features of one path for the lifetime of the object.
struct OnlyPath {
  explicit OnlyPath(Path p) {
    vemo::sys::CpuFeatures f = vemo::sys::cpu_features();
    if (p != Path::Avx512) f.avx512f = false;
    if (p == Path::Scalar) f.avx2 = f.fma = false;
    vemo::sys::override_cpu_features(f);
  }
  ~OnlyPath() { vemo::sys::reset_cpu_features(); }
};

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

using vemo::bench::Peak;
using vemo::bench::process_cpu_seconds;

// The probe at the width of the path (the AVX2 width for the scalar path, whose yardstick it only is).
Peak fma_peak_probe(Path path) { return vemo::bench::fma_peak(path == Path::Avx512); }

// Sums of an iteration loop: the measured work and its yardstick, mean and best.
struct Ratio {
  double work = 0, probe = 0, best_work = 1e30, best_probe = 1e30;
  void add(double work_seconds, double probe_seconds) {
    work += work_seconds;
    probe += probe_seconds;
    best_work = std::min(best_work, work_seconds);
    best_probe = std::min(best_probe, probe_seconds);
  }
};

// One matrix of a product (out_f x in_f).
struct Shape {
  std::size_t out_f, in_f;
};

// The seven products of a Qwen3-0.6B layer: q, k, v, o, gate, up, down.
constexpr Shape kQwenLayer[] = {{2048, 1024}, {1024, 1024}, {1024, 1024}, {1024, 2048},
                                {3072, 1024}, {3072, 1024}, {1024, 3072}};

// Distinct weights for `layers` layers, so that they come from memory as in a real pass.
std::vector<std::vector<float>> qwen_weights(std::size_t layers) {
  std::vector<std::vector<float>> w;
  for (std::size_t l = 0; l < layers; ++l)
    for (const Shape& s : kQwenLayer) w.push_back(random_floats(s.out_f * s.in_f, static_cast<unsigned>(w.size() + 20)));
  return w;
}

std::size_t total_floats(const std::vector<std::vector<float>>& w) {
  std::size_t n = 0;
  for (const auto& m : w) n += m.size();
  return n;
}

// Weight bytes streamed per second by the product and by the bandwidth probe, and their ratio.
void report_streaming(benchmark::State& state, const Ratio& r, double bytes) {
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_GBps"] = bytes * n / r.work / 1e9;
  state.counters["probe_GBps"] = bytes * n / r.probe / 1e9;
  state.counters["ratio"] = r.probe / r.work;
  // Best iteration against best iteration: the least disturbed by other work on the machine.
  state.counters["ratio_best"] = r.best_probe / r.best_work;
}

void BM_DecodeProduct(benchmark::State& state) {
  const std::vector<float> w = random_floats(kDim * kDim, 1);
  const std::vector<float> x = random_floats(kDim, 2);
  const std::vector<float> probe_buffer = random_floats(kDim * kDim, 3);
  const double bytes = static_cast<double>(w.size() * sizeof(float));
  std::vector<float> y(kDim);
  Ratio r;
  for (auto _ : state) {
    const double probe = bandwidth_probe(probe_buffer);
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(vemo::linear_parallel_into(x, w, kDim, kDim, y));
    const double t = seconds_since(start);
    r.add(t, probe);
    state.SetIterationTime(t);
  }
  report_streaming(state, r, bytes);
  state.counters["threads"] = static_cast<double>(vemo::pool::thread_count());
}
BENCHMARK(BM_DecodeProduct)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// One decoded token's products of several layers, one row each, one after another as the
// forward pass runs them, against one sweep of the bandwidth probe over as many bytes.
void BM_DecodeLayers(benchmark::State& state) {
  constexpr std::size_t layers = 8;
  const std::vector<std::vector<float>> w = qwen_weights(layers);
  const std::vector<float> probe_buffer = random_floats(total_floats(w), 3);
  const std::vector<float> x = random_floats(3072, 2);
  std::vector<float> y(3072);
  const double bytes = static_cast<double>(total_floats(w) * sizeof(float));
  Ratio r;
  for (auto _ : state) {
    const double probe = bandwidth_probe(probe_buffer);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < w.size(); ++i) {
      const Shape& s = kQwenLayer[i % std::size(kQwenLayer)];
      benchmark::DoNotOptimize(vemo::linear_parallel_into(std::span(x).first(s.in_f), w[i], s.out_f, s.in_f,
                                                          std::span(y).first(s.out_f)));
    }
    const double t = seconds_since(start);
    r.add(t, probe);
    state.SetIterationTime(t);
  }
  report_streaming(state, r, bytes);
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_product"] = r.work / n / static_cast<double>(w.size()) * 1e6;
}
BENCHMARK(BM_DecodeLayers)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// One decoded token's attention at depth range(0) in each of 8 layers of Qwen3-0.6B's heads (16
// query and 8 key/value heads of 128), one layer after another as the forward pass runs them:
// the caches (f32, as the decode state keeps them) stream from memory, against one sweep of the
// bandwidth probe over as many bytes.
void BM_DecodeAttention(benchmark::State& state) {
  constexpr std::size_t layers = 8, heads = 16, kv_heads = 8, dim = 128;
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<float>> k, v;
  for (std::size_t l = 0; l < layers; ++l) {
    k.push_back(random_floats(depth * kv_heads * dim, static_cast<unsigned>(2 * l + 10)));
    v.push_back(random_floats(depth * kv_heads * dim, static_cast<unsigned>(2 * l + 11)));
  }
  const std::vector<float> q = random_floats(heads * dim, 4);
  const std::vector<float> probe_buffer = random_floats(2 * layers * depth * kv_heads * dim, 3);
  std::vector<float> out(q.size());
  const double bytes = static_cast<double>(probe_buffer.size() * sizeof(float));
  Ratio r;
  for (auto _ : state) {
    const double probe = bandwidth_probe(probe_buffer);
    const Clock::time_point start = Clock::now();
    for (std::size_t l = 0; l < layers; ++l)
      benchmark::DoNotOptimize(vemo::attention_into(q, k[l], v[l], heads, kv_heads, dim, 0.088388f, out));
    const double t = seconds_since(start);
    r.add(t, probe);
    state.SetIterationTime(t);
  }
  report_streaming(state, r, bytes);
}
BENCHMARK(BM_DecodeAttention)->ArgName("depth")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// What the pool costs per parallel loop: one chunk per thread that does nothing, right after
// the calling thread has worked alone for gap_us microseconds (as a forward pass does between
// its products), so that the time to wake the workers shows.
void BM_PoolLoop(benchmark::State& state) {
  const std::size_t threads = vemo::pool::thread_count();
  const double gap = static_cast<double>(state.range(0)) * 1e-6;
  std::atomic<std::size_t> chunks{0};
  double loops = 0;
  for (auto _ : state) {
    const Clock::time_point idle = Clock::now();
    while (seconds_since(idle) < gap) {
    }
    const Clock::time_point start = Clock::now();
    vemo::pool::parallel_for(threads, 1, [&](std::size_t b, std::size_t e) {
      chunks.fetch_add(e - b, std::memory_order_relaxed);
    });
    loops += seconds_since(start);
  }
  benchmark::DoNotOptimize(chunks.load());
  state.counters["us_per_loop"] = loops / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_PoolLoop)->ArgName("gap_us")->Arg(0)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_PrefillProduct(benchmark::State& state, Path path) {
  if (!path_available(path)) return state.SkipWithError("the processor lacks this path");
  OnlyPath only(path);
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

  std::vector<float> y(rows * kDim), y_row(kDim);
  Ratio peak, rows_vs;
  double best_peak_flops = 0, peak_flops = 0, peak_per_cpu = 0, cpu = 0;
  for (auto _ : state) {
    const Peak probe = fma_peak_probe(path);
    const double cpu_start = process_cpu_seconds();
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(vemo::linear_parallel_into(x, w, kDim, kDim, y));
    const double t = seconds_since(start);
    cpu += process_cpu_seconds() - cpu_start;
    peak_per_cpu += probe.flops_per_cpu;
    start = Clock::now();
    for (std::size_t r = 0; r < rows; ++r)
      benchmark::DoNotOptimize(vemo::linear_parallel_into(std::span(x).subspan(r * kDim, kDim), w, kDim, kDim, y_row));
    const double t_rows = seconds_since(start);
    peak_flops += probe.flops;
    best_peak_flops = std::max(best_peak_flops, probe.flops);
    peak.add(t, 0);
    rows_vs.add(t, t_rows);
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  const double gflops = flops * n / peak.work / 1e9;
  state.counters["prefill_GFLOPs"] = gflops;
  state.counters["peak_GFLOPs"] = peak_flops / n / 1e9;
  state.counters["ratio"] = gflops / (peak_flops / n / 1e9);
  state.counters["ratio_best"] = flops / peak.best_work / best_peak_flops;
  state.counters["ratio_cpu"] = (flops * n / cpu) / (peak_per_cpu / n);
  state.counters["speedup_vs_64_rows"] = rows_vs.probe / rows_vs.work;
  state.counters["speedup_best"] = rows_vs.best_probe / rows_vs.best_work;
  state.counters["bit_identical"] = identical ? 1 : 0;
}

// The seven products of a Qwen3-0.6B layer at `rows` rows, over two layers' distinct weights,
// against the FMA-peak probe of the path's width.
void BM_PrefillLayers(benchmark::State& state, Path path) {
  if (!path_available(path)) return state.SkipWithError("the processor lacks this path");
  OnlyPath only(path);
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const std::vector<std::vector<float>> w = qwen_weights(2);
  const std::vector<float> x = random_floats(rows * 3072, 4);
  std::vector<float> y(rows * 3072);
  double flops = 0;
  for (std::size_t i = 0; i < w.size(); ++i) flops += 2.0 * static_cast<double>(rows * w[i].size());
  double peak_flops = 0, best_peak_flops = 0, work = 0, best_work = 1e30, peak_per_cpu = 0, cpu = 0;
  double narrow_flops = 0;  // the eight-lane probe, the yardstick of the AVX2 path
  for (auto _ : state) {
    const Peak probe = fma_peak_probe(path);
    if (path == Path::Avx512) narrow_flops += fma_peak_probe(Path::Avx2).flops;
    const double cpu_start = process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < w.size(); ++i) {
      const Shape& s = kQwenLayer[i % std::size(kQwenLayer)];
      benchmark::DoNotOptimize(vemo::linear_parallel_into(std::span(x).first(rows * s.in_f), w[i], s.out_f, s.in_f,
                                                          std::span(y).first(rows * s.out_f)));
    }
    const double t = seconds_since(start);
    cpu += process_cpu_seconds() - cpu_start;
    peak_flops += probe.flops;
    peak_per_cpu += probe.flops_per_cpu;
    best_peak_flops = std::max(best_peak_flops, probe.flops);
    work += t;
    best_work = std::min(best_work, t);
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["prefill_GFLOPs"] = flops * n / work / 1e9;
  state.counters["peak_GFLOPs"] = peak_flops / n / 1e9;
  state.counters["ratio"] = (flops * n / work) / (peak_flops / n);
  state.counters["ratio_best"] = flops / best_work / best_peak_flops;
  state.counters["ratio_cpu"] = (flops * n / cpu) / (peak_per_cpu / n);
  if (path == Path::Avx512) state.counters["ratio_vs_8_lanes"] = (flops * n / work) / (narrow_flops / n);
}

void BM_Attention(benchmark::State& state, Path path) {
  if (!path_available(path)) return state.SkipWithError("the processor lacks this path");
  OnlyPath only(path);
  constexpr std::size_t heads = 16, kv_heads = 8, dim = 128, positions = 2048;
  const std::vector<float> q = random_floats(heads * dim, 5);
  const std::vector<float> k = random_floats(positions * kv_heads * dim, 6);
  const std::vector<float> v = random_floats(positions * kv_heads * dim, 7);
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    auto out = vemo::attention(q, k, v, heads, kv_heads, dim, 0.088388f);
    benchmark::DoNotOptimize(out);
  }
  state.counters["us_per_call"] = seconds_since(start) / static_cast<double>(state.iterations()) * 1e6;
}

// The prompt pass's causal attention at Qwen3-0.6B's heads (16 query and 8 key/value heads of
// 128) over a prompt of range(0) tokens: its rate in GFLOP/s (a multiply and an add per key
// value in the scores and per value in the weighted sum) as a fraction of the FMA-peak probe
// run in the same loop. The kernel adds unfused, so on a processor that issues multiplies and
// adds on the same ports as its FMAs half of the probe is its ceiling.
void BM_PromptAttention(benchmark::State& state, Path path) {
  if (!path_available(path)) return state.SkipWithError("the processor lacks this path");
  OnlyPath only(path);
  constexpr std::size_t heads = 16, kv_heads = 8, dim = 128;
  const auto tokens = static_cast<std::size_t>(state.range(0));
  const std::vector<float> q = random_floats(tokens * heads * dim, 5);
  const std::vector<float> k = random_floats(tokens * kv_heads * dim, 6);
  const std::vector<float> v = random_floats(tokens * kv_heads * dim, 7);
  std::vector<float> out(q.size());
  const double flops = 4.0 * heads * dim * (static_cast<double>(tokens) * (tokens + 1) / 2);
  Ratio ratio;
  double peak = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const vemo::Status s = vemo::attention_causal_into(q, k, v, heads, kv_heads, dim, 0.088388f, {}, out);
    const double t = seconds_since(start);
    benchmark::DoNotOptimize(s);
    const Peak probe = fma_peak_probe(path);
    peak += probe.flops;
    ratio.add(t, 0);
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["GFLOPs"] = flops * n / ratio.work / 1e9;
  state.counters["ratio_to_fma_peak"] = (flops * n / ratio.work) / (peak / n);
  state.counters["ratio_best"] = (flops / ratio.best_work) / (peak / n);
}

void BM_GatedDeltaStep(benchmark::State& state, Path path) {
  if (!path_available(path)) return state.SkipWithError("the processor lacks this path");
  OnlyPath only(path);
  constexpr std::size_t heads = 16, dk = 128, dv = 128;
  const std::vector<float> q = random_floats(heads * dk, 8);
  const std::vector<float> k = random_floats(heads * dk, 9);
  const std::vector<float> v = random_floats(heads * dv, 10);
  const std::vector<float> g(heads, 0.97f), beta(heads, 0.5f);
  std::vector<float> s = random_floats(heads * dk * dv, 11);
  const vemo::GatedDeltaArgs args{q, k, v, g, beta, s, heads, dk, dv};
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    auto out = vemo::gated_delta_step(args);
    benchmark::DoNotOptimize(out);
  }
  state.counters["us_per_call"] = seconds_since(start) / static_cast<double>(state.iterations()) * 1e6;
}

// Benchmarks of several paths, named "<benchmark>/<path>".
void register_paths() {
  for (Path p : {Path::Avx512, Path::Avx2}) {
    const std::string name = path_name(p);
    benchmark::RegisterBenchmark(("BM_PrefillProduct/" + name).c_str(), BM_PrefillProduct, p)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark(("BM_PrefillLayers/" + name).c_str(), BM_PrefillLayers, p)
        ->ArgName("rows")
        ->Arg(16)
        ->Arg(64)
        ->Arg(128)
        ->Arg(512)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
  }
  for (Path p : {Path::Avx512, Path::Avx2}) {
    benchmark::RegisterBenchmark(("BM_PromptAttention/" + std::string(path_name(p))).c_str(), BM_PromptAttention, p)
        ->ArgName("tokens")
        ->Arg(1024)
        ->Arg(4096)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  // The kernels below have no AVX-512 path of their own.
  for (Path p : {Path::Avx2, Path::Scalar}) {
    const std::string name = path_name(p);
    benchmark::RegisterBenchmark(("BM_Attention/" + name).c_str(), BM_Attention, p)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_GatedDeltaStep/" + name).c_str(), BM_GatedDeltaStep, p)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_paths();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
