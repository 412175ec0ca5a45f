#pragma once

// Compute-peak probe shared by the benchmarks: every pool thread runs independent FMA chains of
// eight or sixteen lanes, so the adder latency never bounds it. A benchmark runs it in the same loop as
// what it measures and reports the ratio, since the machines are shared and noisy.

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>

#include <benchmark/benchmark.h>

#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo::bench {

inline constexpr std::size_t kProbeChains = 10;
inline constexpr std::size_t kProbeSteps = 1 << 20;

__attribute__((target("avx2,fma"))) inline float fma_chains(std::size_t steps) {
  __m256 acc[kProbeChains];
  for (std::size_t c = 0; c < kProbeChains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c));
  const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
  for (std::size_t s = 0; s < steps; ++s)
#pragma GCC unroll 10
    for (std::size_t c = 0; c < kProbeChains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], m, a);
  for (std::size_t c = 1; c < kProbeChains; ++c) acc[0] = _mm256_add_ps(acc[0], acc[c]);
  return _mm256_cvtss_f32(acc[0]);
}

__attribute__((target("avx512f"))) inline float fma_chains_512(std::size_t steps) {
  __m512 acc[kProbeChains];
  for (std::size_t c = 0; c < kProbeChains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
  const __m512 m = _mm512_set1_ps(0.999999f), a = _mm512_set1_ps(1e-7f);
  for (std::size_t s = 0; s < steps; ++s)
#pragma GCC unroll 10
    for (std::size_t c = 0; c < kProbeChains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], m, a);
  for (std::size_t c = 1; c < kProbeChains; ++c) acc[0] = _mm512_add_ps(acc[0], acc[c]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc[0]);
  return lanes[0];
}

// CPU time of every thread of the process. Work per CPU-second does not count the time other
// programs hold the cores, so on a loaded machine it shows what the code itself achieves.
inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// FLOP per second of the probe over all pool threads, and FLOP per CPU-second (steadier when
// other work holds cores).
struct Peak {
  double flops = 0, flops_per_cpu = 0;
};

inline Peak fma_peak(bool wide) {
  const std::size_t tasks = pool::thread_count() * 4;
  const std::size_t steps = kProbeSteps / 4;
  std::atomic<float> sink{0};
  const double cpu_start = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  pool::parallel_for(tasks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      sink.store(wide ? fma_chains_512(steps) : fma_chains(steps), std::memory_order_relaxed);
  });
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = process_cpu_seconds() - cpu_start;
  benchmark::DoNotOptimize(sink.load());
  const double flops = static_cast<double>(tasks * steps * kProbeChains * (wide ? 16 : 8) * 2);
  return {flops / t, flops / cpu};
}

// FLOP/s of the probe at the widest FMA the processor has.
inline double fma_peak_probe() { return fma_peak(has_avx512()).flops; }

}  // namespace vemo::bench
