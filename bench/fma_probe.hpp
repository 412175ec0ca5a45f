#pragma once

// Compute-peak probe shared by the benchmarks: every pool thread runs independent eight-lane
// FMA chains, so the adder latency never bounds it. A benchmark runs it in the same loop as
// what it measures and reports the ratio, since the machines are shared and noisy.

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include <benchmark/benchmark.h>

#include "vemo/kernel/pool.hpp"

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

// FLOP/s of the probe over all pool threads.
inline double fma_peak_probe() {
  const std::size_t tasks = pool::thread_count() * 4;
  const std::size_t steps = kProbeSteps / 4;
  std::atomic<float> sink{0};
  const auto start = std::chrono::steady_clock::now();
  pool::parallel_for(tasks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) sink.store(fma_chains(steps), std::memory_order_relaxed);
  });
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(sink.load());
  return static_cast<double>(tasks * steps * kProbeChains * 8 * 2) / t;
}

}  // namespace vemo::bench
