// End-to-end forward pass benchmarks on a random attention model built in memory (hidden 1024,
// 4 layers, 16 query and 4 key/value heads, intermediate 2816, vocabulary 8192). The shared
// machines are noisy, so each benchmark reports ratios measured in the same loop:
//  - prefill of a 64-token prompt: the batched pass against the same prompt token by token;
//  - decode of one token after 64 cached positions: the share of its time spent inside the
//    linear products (the rest is norms, rotary, attention, allocation), and the rate at which
//    it streams the weights;
//  - the prompt pass of a model of Qwen3-0.6B's shape (28 layers, hidden 1024, 16 query and 8
//    key/value heads of 128, intermediate 3072, vocabulary 151936, tied head) over 128 tokens,
//    in GFLOP/s and as a fraction of an FMA-peak probe run in the same loop, and one decoded
//    token after it: its rate and the share of its time spent outside the linear products.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "fma_probe.hpp"

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/generation_memory.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vemo::Model;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr std::uint64_t kHidden = 1024, kLayers = 4, kHeads = 16, kKvHeads = 4, kHeadDim = 64, kInter = 2816,
                        kVocab = 8192, kPrompt = 64;

vemo::LinearWeight linear(std::uint64_t out, std::uint64_t in, std::uint64_t seed) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(in));
  return {vemo::LinearKind::Plain, 0,
          std::make_shared<const vemo::SharedArray<float>>(vemo::tools::random_matrix(out, in, seed, scale))};
}

// The dimensions of a benchmark model.
struct Shape {
  std::uint64_t hidden, heads, kv_heads, head_dim, inter, vocab;
};

// One attention layer with a dense SwiGLU block, Qwen3 style (q and k norms); seed counts on.
vemo::LayerWeights attention_layer(const Shape& d, std::uint64_t& seed) {
  vemo::LayerWeights layer;
  layer.input_norm.assign(d.hidden, 1.0f);
  layer.pre_ffn_norm.assign(d.hidden, 1.0f);
  vemo::Attention attn;
  attn.q_proj = linear(d.heads * d.head_dim, d.hidden, seed++);
  attn.k_proj = linear(d.kv_heads * d.head_dim, d.hidden, seed++);
  attn.v_proj = linear(d.kv_heads * d.head_dim, d.hidden, seed++);
  attn.o_proj = linear(d.hidden, d.heads * d.head_dim, seed++);
  attn.q_norm = std::vector<float>(d.head_dim, 1.0f);
  attn.k_norm = std::vector<float>(d.head_dim, 1.0f);
  layer.mixer = std::move(attn);
  layer.ffn = vemo::Dense{linear(d.inter, d.hidden, seed++), linear(d.inter, d.hidden, seed++),
                          linear(d.hidden, d.inter, seed++)};
  return layer;
}

// A Qwen3-family model of the given shape without its layers; the caller adds them.
Model model_frame(const Shape& d, std::uint64_t layers, std::uint64_t& seed) {
  Model m;
  m.family = "qwen/qwen3-0.6b";
  m.config.hidden_size = d.hidden;
  m.config.num_layers = layers;
  m.config.num_attention_heads = d.heads;
  m.config.num_kv_heads = d.kv_heads;
  m.config.head_dim = d.head_dim;
  m.config.vocab_size = d.vocab;
  m.config.rope_theta = 1000000.0f;
  m.weights.embed_tokens = linear(d.vocab, d.hidden, seed++);
  m.weights.final_norm.assign(d.hidden, 1.0f);
  return m;
}

Model& bench_model() {
  static Model model = [] {
    const Shape shape{kHidden, kHeads, kKvHeads, kHeadDim, kInter, kVocab};
    std::uint64_t seed = 1;
    Model m = model_frame(shape, kLayers, seed);
    for (std::uint64_t i = 0; i < kLayers; ++i) m.weights.layers.push_back(attention_layer(shape, seed));
    m.weights.lm_head = linear(kVocab, kHidden, seed++);
    return m;
  }();
  return model;
}

std::vector<std::uint32_t> prompt_ids() {
  std::vector<std::uint32_t> ids(kPrompt);
  for (std::uint64_t t = 0; t < kPrompt; ++t) ids[t] = static_cast<std::uint32_t>((t * 7919 + 13) % kVocab);
  return ids;
}

std::uint64_t weight_bytes_per_token() {
  const std::uint64_t attention = kHidden * kHeadDim * (2 * kHeads + 2 * kKvHeads);
  const std::uint64_t ffn = 3 * kHidden * kInter;
  return ((attention + ffn) * kLayers + kVocab * kHidden) * sizeof(float);
}

// The prompt pass over ids, batched then token by token from fresh states, once each per
// iteration; the batched time is the iteration's. Returns the summed seconds of each.
std::pair<double, double> prompt_both_ways(benchmark::State& state, const Model& model,
                                           const std::vector<std::uint32_t>& ids) {
  double batched = 0, stepwise = 0;
  for (auto _ : state) {
    vemo::DecodeState a = vemo::new_decode_state(model.config, model.weights.layers);
    Clock::time_point start = Clock::now();
    auto logits = vemo::forward_positions(model, a, ids);
    const double t = seconds_since(start);
    if (!logits) state.SkipWithError(logits.error().text().c_str());
    batched += t;
    state.SetIterationTime(t);

    vemo::DecodeState b = vemo::new_decode_state(model.config, model.weights.layers);
    start = Clock::now();
    for (std::uint32_t id : ids) benchmark::DoNotOptimize(vemo::forward_token(model, b, id));
    stepwise += seconds_since(start);
  }
  return {batched, stepwise};
}

void BM_PrefillBatchedAgainstTokenByToken(benchmark::State& state) {
  const Model& model = bench_model();
  const auto [batched, stepwise] = prompt_both_ways(state, model, prompt_ids());
  const double n = static_cast<double>(state.iterations());
  state.counters["batched_ms"] = batched / n * 1e3;
  state.counters["token_by_token_ms"] = stepwise / n * 1e3;
  state.counters["ratio"] = stepwise / batched;
}
BENCHMARK(BM_PrefillBatchedAgainstTokenByToken)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

void BM_DecodeToken(benchmark::State& state) {
  Model& model = bench_model();
  model.decode_state = vemo::new_decode_state(model.config, model.weights.layers);
  if (!vemo::prefill_batched(model, prompt_ids())) state.SkipWithError("prefill failed");
  const vemo::DecodeState prefilled = *model.decode_state;
  model.profile = true;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model.decode_state = prefilled;
    model.timings.set({});
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    auto logits = vemo::decode_step(model, 7);
    const double t = seconds_since(start);
    benchmark::DoNotOptimize(logits);
    total += t;
    state.SetIterationTime(t);
    state.PauseTiming();
    const vemo::GenerationTimings timings = model.timings.get();
    state.counters["linear_share"] +=
        (timings.mixer_linear_ms + timings.feed_forward_linear_ms + timings.lm_head_linear_ms) / (t * 1e3);
    state.ResumeTiming();
  }
  model.profile = false;
  const double n = static_cast<double>(state.iterations());
  state.counters["linear_share"] /= n;
  state.counters["weights_GBps"] = static_cast<double>(weight_bytes_per_token()) * n / total / 1e9;
}
BENCHMARK(BM_DecodeToken)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// Qwen3-0.6B's shape. Every layer holds the same weight arrays: each layer's 62 MB stream from
// memory either way, and the benchmark stays within a few hundred megabytes.
namespace qwen3 {
constexpr std::uint64_t kHidden = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 3072,
                        kVocab = 151936, kPrompt = 128;

Model& model() {
  static Model model = [] {
    const Shape shape{kHidden, kHeads, kKvHeads, kHeadDim, kInter, kVocab};
    std::uint64_t seed = 100;
    Model m = model_frame(shape, kLayers, seed);
    const vemo::LayerWeights layer = attention_layer(shape, seed);
    for (std::uint64_t i = 0; i < kLayers; ++i) m.weights.layers.push_back(layer);
    m.weights.lm_head = m.weights.embed_tokens;
    return m;
  }();
  return model;
}

// Products of every layer over all rows, causal attention (scores and weighted sums), and
// the head on the last row.
double prompt_flops() {
  const double per_row = 2.0 * kHidden * (2 * kHeads * kHeadDim + 2 * kKvHeads * kHeadDim + 3 * kInter);
  const double visible = kPrompt * (kPrompt + 1) / 2.0;
  const double attention = 2.0 * 2.0 * visible * kHeads * kHeadDim;
  return (per_row * kPrompt + attention) * kLayers + 2.0 * kVocab * kHidden;
}
}  // namespace qwen3

// The prompt pass as a completion runs it: generate with a limit of one token, so that the
// pass reuses the memory of the previous generation as a repeated conversation does.
void BM_PromptPassQwen3Shape(benchmark::State& state) {
  Model& model = qwen3::model();
  std::vector<std::uint32_t> ids(qwen3::kPrompt);
  for (std::uint64_t t = 0; t < ids.size(); ++t) ids[t] = static_cast<std::uint32_t>((t * 7919 + 13) % qwen3::kVocab);
  double seconds = 0, peak = 0, best_seconds = 1e30, best_peak = 0;
  for (auto _ : state) {
    const double probe = vemo::bench::fma_peak_probe();
    const Clock::time_point start = Clock::now();
    auto result = vemo::generate(model, ids, {.max_tokens = 1});
    const double t = seconds_since(start);
    if (!result) state.SkipWithError("prompt pass failed");
    benchmark::DoNotOptimize(result);
    seconds += t;
    peak += probe;
    best_seconds = std::min(best_seconds, t);
    best_peak = std::max(best_peak, probe);
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  const double flops = qwen3::prompt_flops();
  state.counters["tok_per_s"] = static_cast<double>(qwen3::kPrompt) * n / seconds;
  state.counters["GFLOPs"] = flops * n / seconds / 1e9;
  state.counters["peak_GFLOPs"] = peak / n / 1e9;
  state.counters["of_peak"] = flops * n / seconds / (peak / n);
  // Best against best: the iteration least disturbed by other work on the machine.
  state.counters["of_peak_best"] = flops / best_seconds / best_peak;
  state.counters["threads"] = static_cast<double>(vemo::pool::thread_count());
}
BENCHMARK(BM_PromptPassQwen3Shape)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5.0);

void BM_DecodeTokenQwen3Shape(benchmark::State& state) {
  Model& model = qwen3::model();
  std::vector<std::uint32_t> ids(qwen3::kPrompt);
  for (std::uint64_t t = 0; t < ids.size(); ++t) ids[t] = static_cast<std::uint32_t>((t * 7919 + 13) % qwen3::kVocab);
  vemo::DecodeState decode = vemo::new_decode_state(model.config, model.weights.layers);
  if (!vemo::forward_positions(model, decode, ids)) state.SkipWithError("prompt pass failed");
  model.profile = true;
  double total = 0, linear_ms = 0;
  std::uint32_t id = 7;
  for (auto _ : state) {
    model.timings.set({});
    const Clock::time_point start = Clock::now();
    auto logits = vemo::forward_token(model, decode, id);
    const double t = seconds_since(start);
    if (!logits) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(logits);
    total += t;
    state.SetIterationTime(t);
    const vemo::GenerationTimings timings = model.timings.get();
    linear_ms += timings.mixer_linear_ms + timings.feed_forward_linear_ms + timings.lm_head_linear_ms;
    id = (id * 31 + 3) % 1000;
    // Back to the prompt's length now and then, so that the cache stays near 128 positions.
    if (decode.position >= 2 * qwen3::kPrompt) {
      state.PauseTiming();
      decode = vemo::new_decode_state(model.config, model.weights.layers);
      if (!vemo::forward_positions(model, decode, ids)) state.SkipWithError("prompt pass failed");
      state.ResumeTiming();
    }
  }
  model.profile = false;
  const double n = static_cast<double>(state.iterations());
  state.counters["tok_per_s"] = n / total;
  state.counters["outside_linear_share"] = 1.0 - linear_ms / (total * 1e3);
}
BENCHMARK(BM_DecodeTokenQwen3Shape)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5.0);

// What a completion weighs before it allocates (the caches' widths, the need, the limit with
// its files read, the reservation taken and given back), against the prompt pass of 128 tokens
// it comes before.
void BM_WeighCompletionQwen3Shape(benchmark::State& state) {
  Model& model = qwen3::model();
  std::vector<std::uint32_t> ids(qwen3::kPrompt);
  for (std::uint64_t t = 0; t < ids.size(); ++t) ids[t] = static_cast<std::uint32_t>((t * 7919 + 13) % qwen3::kVocab);
  const Clock::time_point pass_start = Clock::now();
  if (!vemo::generate(model, ids, {.max_tokens = 1})) state.SkipWithError("prompt pass failed");
  const double pass = seconds_since(pass_start);
  for (auto _ : state) {
    const std::vector<std::uint64_t> widths = vemo::cache_widths(model);
    const std::uint64_t room = vemo::cache_room(model.config, ids.size(), 16);
    const std::uint64_t need = vemo::generation_need(model, widths, ids.size(), room, 16);
    benchmark::DoNotOptimize(vemo::reserve_memory_need("a prompt", need));
  }
  state.counters["of_prompt_pass"] =
      benchmark::Counter(pass, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WeighCompletionQwen3Shape)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A prompt whose state is larger than a handle keeps for shorter prompts, completed again, side
// by side in every iteration: after a call that gave its state back, and after one that kept
// it. trimmed_over_kept is what giving the state back after every call would cost a repeated
// conversation (why a handle keeps its latest call's state).
void BM_RepeatedLongPromptQwen3Shape(benchmark::State& state) {
  constexpr std::uint64_t kLong = 1024;
  Model& model = qwen3::model();
  std::vector<std::uint32_t> ids(kLong);
  for (std::uint64_t t = 0; t < ids.size(); ++t) ids[t] = static_cast<std::uint32_t>((t * 7919 + 13) % qwen3::kVocab);
  auto timed = [&] {
    const Clock::time_point start = Clock::now();
    if (!vemo::generate(model, ids, {.max_tokens = 1})) state.SkipWithError("prompt pass failed");
    return seconds_since(start);
  };
  double trimmed = 1e30, kept = 1e30, kept_bytes = 0;
  for (auto _ : state) {
    model.decode_state.reset();
    model.kept_state_bytes = vemo::KEPT_STATE_BYTES;
    trimmed = std::min(trimmed, timed());
    model.kept_state_bytes = std::numeric_limits<std::uint64_t>::max();
    (void)timed();
    kept_bytes = static_cast<double>(vemo::state_bytes(*model.decode_state));
    kept = std::min(kept, timed());
    state.SetIterationTime(0.001);
  }
  model.kept_state_bytes = vemo::KEPT_STATE_BYTES;
  model.decode_state.reset();
  // Best against best: the calls least disturbed by other work on the machine.
  state.counters["trimmed_s"] = trimmed;
  state.counters["kept_s"] = kept;
  state.counters["trimmed_over_kept"] = trimmed / kept;
  state.counters["state_MB"] = kept_bytes / 1e6;
}
BENCHMARK(BM_RepeatedLongPromptQwen3Shape)->UseManualTime()->Iterations(6);

// A model of Gemma 3n E2B's structure at half its width: hidden 1024, 8 query and 2 key/value
// heads of 256, intermediate 4096, four layers (three under a window of 512, then one full),
// AltUp streams, Laurel blocks of rank 64 and per-layer inputs of 256 per layer. From 8,192
// tokens on, its rows x hidden lists are 32 MiB and more.
Model& gemma3n_model() {
  static Model model = [] {
    constexpr std::uint64_t hidden = 1024, heads = 8, kv_heads = 2, head_dim = 256, inter = 4096, vocab = 2048,
                            layers = 4, ple_dim = 256, rank = 64;
    std::uint64_t seed = 500;
    const Shape shape{hidden, heads, kv_heads, head_dim, inter, vocab};
    Model m = model_frame(shape, layers, seed);
    m.family = "google/gemma-3n-e2b-it";
    m.is_gemma3n = true;
    m.gemma_norm = true;
    m.gelu_ffn = true;
    m.config.intermediate_size = inter;
    m.config.sliding_window = 512;
    for (std::uint64_t i = 0; i < layers; ++i) {
      vemo::LayerWeights layer = attention_layer(shape, seed);
      std::get<vemo::Attention>(layer.mixer).kind = i + 1 < layers ? vemo::AttentionKind::Sliding : vemo::AttentionKind::Full;
      layer.post_attn_norm = std::vector<float>(hidden, 0.0f);
      layer.post_ffn_norm = std::vector<float>(hidden, 0.0f);
      layer.ple = vemo::LayerPleWeights{linear(ple_dim, hidden, seed++), linear(hidden, ple_dim, seed++),
                                        std::vector<float>(hidden, 0.0f)};
      vemo::AltUpWeights& altup = layer.altup.emplace();
      altup.router = linear(4, hidden, seed++);
      altup.router_norm.assign(hidden, 0.0f);
      altup.prediction_coefs = linear(16, 4, seed++);
      altup.correction_coefs = linear(4, 4, seed++);
      altup.correct_output_scale.assign(hidden, 1.0f);
      layer.laurel_weights = vemo::LaurelWeights{linear(rank, hidden, seed++), linear(hidden, rank, seed++),
                                                 std::vector<float>(hidden, 0.0f), rank};
      m.weights.layers.push_back(std::move(layer));
    }
    m.weights.ple = vemo::PleWeights{linear(vocab, layers * ple_dim, seed++).data, linear(layers * ple_dim, hidden, seed++),
                                     std::vector<float>(ple_dim, 1.0f), ple_dim};
    for (int k = 0; k < 3; ++k) m.weights.altup_projections.push_back(linear(hidden, hidden, seed++));
    for (int k = 0; k < 3; ++k) m.weights.altup_unembed_projections.push_back(linear(hidden, hidden, seed++));
    m.weights.lm_head = linear(vocab, hidden, seed++);
    return m;
  }();
  return model;
}

// The Gemma 3n-shaped model's prompt pass over range(0) tokens, batched and token by token, once
// each per iteration: the batched pass must not be the slower at any length.
void BM_Gemma3nPromptBatchedAgainstTokenByToken(benchmark::State& state) {
  const Model& model = gemma3n_model();
  const auto tokens = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint32_t> ids(tokens);
  for (std::size_t t = 0; t < tokens; ++t) ids[t] = static_cast<std::uint32_t>((t * 7919 + 13) % 2048);
  const auto [batched, stepwise] = prompt_both_ways(state, model, ids);
  const double n = static_cast<double>(state.iterations());
  state.counters["batched_s"] = batched / n;
  state.counters["token_by_token_s"] = stepwise / n;
  state.counters["ratio"] = stepwise / batched;
}
BENCHMARK(BM_Gemma3nPromptBatchedAgainstTokenByToken)
    ->ArgName("tokens")
    ->Arg(1024)
    ->Arg(8192)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
