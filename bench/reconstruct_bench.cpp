// Weight reconstruction at load: one 2048 x 2048 4-bit codebook tensor stored rotated, read
// back as f32 (unpack, dequantize, undo the blocked Hadamard rotation). The machines are
// shared and noisy, so every iteration also copies the same 16 MiB with memcpy and the
// benchmark reports both rates in MB (1e6 bytes) of f32 per second and their ratio.
//  - tensor_f32/0: group sharing (one codebook per 64 rows), whole-matrix tile
//  - tensor_f32/1: channel sharing (one codebook per 64 rows and column), whole-matrix tile
//  - the dequantize and hadamard benchmarks split the first one into its two steps.

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "vemo/inference/reconstruct.hpp"
#include "vemo/kernel/ops/hadamard.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vemo::tools::Share;

constexpr std::uint64_t kRows = 2048;
constexpr std::uint64_t kCols = 2048;
constexpr double kBytes = double(kRows * kCols * sizeof(float));

struct Fixture {
  vemo::tools::ScratchDir scratch;
  vemo::Bundle bundle;
};

// Written and opened once per sharing kind.
const vemo::Bundle& bundle_for(Share share) {
  static std::unique_ptr<Fixture> fixtures[2];
  auto& f = fixtures[share == Share::Group ? 0 : 1];
  if (!f) {
    f = std::make_unique<Fixture>();
    vemo::tools::BundleWriter w;
    w.hadamard_seed(42).codebook(
        "w", kRows, kCols, vemo::tools::random_matrix(kRows, kCols, 1),
        {.bits = 4, .group_size = 64, .share = share, .rotation = vemo::tools::Rotation{.seed = 42}});
    if (!w.write(f->scratch.path())) std::abort();
    auto opened = vemo::open_bundle(f->scratch.path());
    if (!opened) std::abort();
    f->bundle = std::move(*opened);
  }
  return f->bundle;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class Work>
void run_against_memcpy(benchmark::State& state, Work work) {
  std::vector<float> src(kRows * kCols, 1.0f), dst(kRows * kCols);
  double work_s = 0, copy_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    work();
    work_s += seconds_since(start);
    start = Clock::now();
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    copy_s += seconds_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = kBytes * n / work_s / 1e6;
  state.counters["memcpy_MB_per_s"] = kBytes * n / copy_s / 1e6;
  state.counters["memcpy_over_this"] = work_s / copy_s;
}

void BM_TensorF32(benchmark::State& state) {
  const vemo::Bundle& b = bundle_for(state.range(0) == 0 ? Share::Group : Share::Channel);
  run_against_memcpy(state, [&] {
    auto values = vemo::tensor_f32(b, "w");
    if (!values) std::abort();
    benchmark::DoNotOptimize(values->data());
  });
}
BENCHMARK(BM_TensorF32)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dequantize(benchmark::State& state) {
  const auto& entry = std::get<vemo::TensorEntry::Codebook>(bundle_for(Share::Group).tensors.at("w").value);
  run_against_memcpy(state, [&] {
    auto values = vemo::dequantize(entry);
    if (!values) std::abort();
    benchmark::DoNotOptimize(values->data());
  });
}
BENCHMARK(BM_Dequantize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HadamardInverse(benchmark::State& state) {
  std::vector<float> m = vemo::tools::random_matrix(kRows, kCols, 2);
  const std::vector<std::uint64_t> tiles{kRows};
  run_against_memcpy(state, [&] {
    if (!vemo::hadamard_blocked_rows(m, kRows, kCols, true, 42, true, tiles)) std::abort();
    benchmark::DoNotOptimize(m.data());
  });
}
BENCHMARK(BM_HadamardInverse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
