// A generation weighs what it will allocate before it allocates. Per family, a call is run and
// what its state holds afterwards (caches, recurrent states, the prompt pass's buffers, all of
// them kept for the next call) is set against what the call was weighed at, less the attention
// scores the pool threads keep apart from the state: never more, and not much less, since an
// over-weighed call is refused although it fits.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/generation_memory.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::LayerSpec;
using runtime_test::MixerSpec;
using runtime_test::ModelSpec;
using runtime_test::prompt_of;

struct FamilyCase {
  std::string name;
  ModelSpec spec;
  double most_over;  // weighed over held, at most: what the pass drops before it returns
};

void PrintTo(const FamilyCase& c, std::ostream* out) { *out << c.name; }

ModelSpec gemma3n_spec() {
  ModelSpec s;  // AltUp streams, Laurel blocks and per-layer inputs; the last layer reads the caches of the first
  s.family = "gemma/gemma-3n-e2b-it";
  s.is_gemma3n = true;
  s.gelu_ffn = true;
  s.sliding_window = 8;
  s.layers = {{.kind = AttentionKind::Sliding, .four_norms = true, .sparsity = 0.95f},
              {.kind = AttentionKind::Full, .four_norms = true},
              {.kind = AttentionKind::Sliding, .produces_kv = false, .four_norms = true}};
  s.ple_dim = 4;
  s.altup = true;
  return s;
}

ModelSpec gemma4_spec() {
  ModelSpec s;  // wider full-attention heads, shared key/value layers, per-layer inputs
  s.family = "gemma/gemma-4-e2b-it";
  s.is_gemma4 = true;
  s.gemma_norm = true;
  s.gelu_ffn = true;
  s.head_dim = 4;
  s.global_head_dim = 8;
  s.partial_rotary_factor = 0.5f;
  s.sliding_window = 8;
  s.layers = {{.kind = AttentionKind::Sliding, .head_dim = 4, .four_norms = true},
              {.kind = AttentionKind::Full, .head_dim = 8, .four_norms = true},
              {.kind = AttentionKind::Sliding, .head_dim = 4, .produces_kv = false, .four_norms = true},
              {.kind = AttentionKind::Full, .head_dim = 8, .produces_kv = false, .four_norms = true}};
  s.ple_dim = 3;
  return s;
}

std::vector<FamilyCase> family_cases() {
  std::vector<FamilyCase> cases;
  {
    ModelSpec s;
    s.layers = {{.qk_norm = true}, {.qk_norm = true}};
    cases.push_back({"qwen3", s, 1.05});
  }
  {
    ModelSpec s;  // Gated DeltaNet layers around a gated attention layer: one position at a time
    s.family = "qwen/qwen3.5-0.8b";
    s.gemma_norm = true;
    s.head_dim = 8;
    s.layers = {{.mixer = MixerSpec::GatedDelta, .conv_kernel = 4},
                {.head_dim = 8, .gated = true, .qk_norm = true},
                {.mixer = MixerSpec::GatedDelta, .conv_kernel = 4}};
    cases.push_back({"qwen3.5", s, 1.05});
  }
  {
    ModelSpec s;
    s.family = "lfm/lfm2-350m";
    s.layers = {{.mixer = MixerSpec::ShortConv}, {.qk_norm = true}, {.mixer = MixerSpec::ShortConv}};
    cases.push_back({"lfm2", s, 1.05});
  }
  {
    ModelSpec s;
    s.family = "lfm/lfm2-8b-a1b";
    s.layers = {{.mixer = MixerSpec::ShortConv}, {.moe = true}, {.mixer = MixerSpec::ShortConv, .moe = true}};
    cases.push_back({"lfm2-moe", s, 1.05});
  }
  {
    ModelSpec s;
    s.family = "gemma/gemma-3-1b-it";
    s.gemma_norm = true;
    s.gelu_ffn = true;
    s.sliding_window = 8;
    s.layers = {{.kind = AttentionKind::Sliding, .qk_norm = true, .four_norms = true},
                {.kind = AttentionKind::Full, .four_norms = true}};
    cases.push_back({"gemma3", s, 1.05});
  }
  // The per-layer inputs and the steps' lists are dropped before the call returns.
  cases.push_back({"gemma3n", gemma3n_spec(), 1.15});
  cases.push_back({"gemma4", gemma4_spec(), 1.2});
  return cases;
}

class GenerationWeight : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(GenerationWeight, WhatACallHoldsIsWeighedAndNotMuchMore) {
  constexpr std::uint64_t kMaxTokens = 3;
  const FamilyCase& c = GetParam();
  for (const std::size_t tokens : {300u, 1200u}) {
    SCOPED_TRACE(fmt::format("{} tokens", tokens));
    Model model = build_model(c.spec);
    const std::vector<std::uint32_t> prompt = prompt_of(tokens);
    const std::uint64_t room = cache_room(model.config, prompt.size(), kMaxTokens);
    const std::uint64_t weighed = generation_need(model, cache_widths(model), prompt.size(), room, kMaxTokens) -
                                  attention_score_bytes(model, prompt.size(), room);
    const auto result = generate(model, prompt, {.max_tokens = kMaxTokens});
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(model.decode_state);
    const std::uint64_t held = state_bytes(*model.decode_state);
    EXPECT_LE(held, weighed);
    EXPECT_LE(static_cast<double>(weighed), c.most_over * static_cast<double>(held))
        << "weighed " << weighed << " held " << held;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, GenerationWeight, ::testing::ValuesIn(family_cases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) ch = (ch == '.' || ch == '-') ? '_' : ch;
                           return name;
                         });

}  // namespace
}  // namespace vemo
