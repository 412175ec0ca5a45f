/*
 * Checks the forward pass of the runtime against a separate reference on small models built from
 * ModelSpec variants of each family. Covered are decode_step logits per token, greedy generation,
 * batched prefill matching token-by-token stepping bit for bit, and exact messages for shape and
 * state faults. build_model turns a spec into a Model, and Reference follows the same ids on its
 * own. decode_step needs a state from new_decode_state first, and forward_positions needs a fresh
 * one.
 */
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forced_cpu.hpp"
#include "runtime_fixture.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/sys/cpu.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::LayerSpec;
using runtime_test::ModelSpec;
using runtime_test::NamedSpec;
using runtime_test::Reference;

// Gemma 4 settings shared by its variants: GeGLU, scale, soft-cap, wider full-attention heads
// with proportional rotary, a short window.
ModelSpec gemma4_spec() {
  ModelSpec s;
  s.family = "gemma/gemma-4-e2b-it";
  s.is_gemma4 = true;
  s.gelu_ffn = true;
  s.embed_scale = 4.0f;
  s.softcap = 30.0f;
  s.head_dim = 4;
  // Full-attention layers use the width of 8 while sliding ones use 4; the per-layer head_dim
  // values below match these two settings.
  s.global_head_dim = 8;
  s.partial_rotary_factor = 0.5f;
  s.sliding_window = 3;
  return s;
}

// Each variant is a named spec whose layers are per-layer options given by designated
// initializers; any option left out keeps its default.
std::vector<NamedSpec> model_variants() {
  std::vector<NamedSpec> variants;
  {
    ModelSpec s;  // grouped attention with query/key norms, one four-norm layer
    s.head_dim = 4;
    // Only the last layer carries four norms, so both norm layouts meet in one model.
    s.layers = {{.qk_norm = true}, {.qk_norm = true}, {.qk_norm = true, .four_norms = true}};
    variants.push_back({"qwen3", s});
  }
  {
    ModelSpec s;  // Gemma norms and scale, GeGLU, short sliding window, a near-10000 base
    s.family = "gemma/gemma-3-1b-it";
    s.gemma_norm = true;
    s.gelu_ffn = true;
    s.embed_scale = 4.0f;
    s.sliding_window = 3;
    s.rope_theta = 10000.3f;
    s.layers = {{.kind = AttentionKind::Sliding, .qk_norm = true, .four_norms = true},
                {.kind = AttentionKind::Sliding, .four_norms = true, .layer_scalar = 0.5f},
                {.kind = AttentionKind::Full, .four_norms = true}};
    variants.push_back({"gemma3", s});
  }
  {
    ModelSpec s = gemma4_spec();  // wider full-attention heads, proportional rotary, shared key/value layers
    // Layers 2 and 3 produce no keys or values. They read those of the layer registered as
    // producer of their kind, here layers 0 and 1, so sharing across kinds is exercised.
    s.layers = {{.kind = AttentionKind::Sliding, .head_dim = 4, .four_norms = true},
                {.kind = AttentionKind::Full, .head_dim = 8, .v_norm_weight = true, .four_norms = true},
                {.kind = AttentionKind::Sliding, .head_dim = 4, .produces_kv = false, .four_norms = true},
                {.kind = AttentionKind::Full, .head_dim = 8, .produces_kv = false, .four_norms = true}};
    variants.push_back({"gemma4", s});
  }
  {
    ModelSpec s;  // partial rotary of a quarter of each head, gated queries
    s.family = "qwen/qwen3.5-0.8b";
    s.gemma_norm = true;
    s.head_dim = 8;
    s.layers = {{.head_dim = 8, .gated = true, .qk_norm = true}, {.head_dim = 8, .gated = true}};
    variants.push_back({"qwen3.5", s});
  }
  {
    ModelSpec s;  // experts keep SwiGLU while the dense layer uses GeGLU
    s.family = "lfm/lfm2-8b-a1b";
    s.gelu_ffn = true;
    s.layers = {{}, {.moe = true}, {.moe = true}};
    variants.push_back({"moe-softmax", s});
  }
  {
    ModelSpec s;  // sigmoid routing keeping more experts than there are
    s.family = "lfm/lfm2-8b-a1b";
    s.sigmoid_routing = true;
    s.top_k = 5;
    s.layers = {{.moe = true}, {}};
    variants.push_back({"moe-sigmoid", s});
  }
  {
    ModelSpec s;  // single-stream Gemma 3n: unit value norm, scale 1, activation sparsity
    s.family = "gemma/gemma-3n-e2b-it";
    s.is_gemma3n = true;
    s.gelu_ffn = true;
    s.softcap = 30.0f;
    s.sliding_window = 2;
    s.rope_theta = 500000.0f;
    // Activation sparsity is set on the first layer only, so a layer with it and a layer without
    // it run in one pass.
    s.layers = {{.kind = AttentionKind::Sliding, .sparsity = 0.95f}, {.kind = AttentionKind::Full}};
    variants.push_back({"gemma3n", s});
  }
  using runtime_test::MixerSpec;
  {
    ModelSpec s;  // short convolutions of several kernel lengths between attention layers
    s.family = "lfm/lfm2-350m";
    // Kernel lengths 1 and 2 sit beside the default length, covering the smallest convolutions.
    s.layers = {{.mixer = MixerSpec::ShortConv},
                {.qk_norm = true},
                {.mixer = MixerSpec::ShortConv, .conv_kernel = 1},
                {.mixer = MixerSpec::ShortConv, .four_norms = true, .conv_kernel = 2},
                {.qk_norm = true}};
    variants.push_back({"lfm2", s});
  }
  {
    ModelSpec s;  // Gated DeltaNet layers (plain output norm under Gemma-style norms) and a gated attention layer
    s.family = "qwen/qwen3.5-0.8b";
    s.gemma_norm = true;
    s.head_dim = 8;
    // DeltaNet layers with kernels 4 and 2 surround one gated attention layer, so the two mixers
    // pass state to each other.
    s.layers = {{.mixer = MixerSpec::GatedDelta, .conv_kernel = 4},
                {.mixer = MixerSpec::GatedDelta, .conv_kernel = 4},
                {.head_dim = 8, .gated = true, .qk_norm = true},
                {.mixer = MixerSpec::GatedDelta, .conv_kernel = 2}};
    variants.push_back({"qwen3.5-delta", s});
  }
  {
    ModelSpec s;  // four AltUp streams, Laurel blocks and per-layer inputs
    s.family = "gemma/gemma-3n-e2b-it";
    s.is_gemma3n = true;
    s.gelu_ffn = true;
    s.embed_scale = 4.0f;
    s.softcap = 30.0f;
    s.sliding_window = 2;
    // The sparsity again sits on the first layer only, here combined with four streams and
    // per-layer inputs of width 4.
    s.layers = {{.kind = AttentionKind::Sliding, .four_norms = true, .sparsity = 0.95f},
                {.kind = AttentionKind::Sliding, .four_norms = true},
                {.kind = AttentionKind::Full, .four_norms = true}};
    s.ple_dim = 4;
    s.altup = true;
    variants.push_back({"gemma3n-altup", s});
  }
  {
    ModelSpec s = gemma4_spec();  // per-layer inputs; Gemma-style norms show the projection norm stays plain
    s.gemma_norm = true;
    s.layers = {{.kind = AttentionKind::Sliding, .head_dim = 4, .four_norms = true},
                {.kind = AttentionKind::Full, .head_dim = 8, .four_norms = true},
                {.kind = AttentionKind::Sliding, .head_dim = 4, .produces_kv = false, .four_norms = true}};
    s.ple_dim = 3;
    variants.push_back({"gemma4-ple", s});
  }
  return variants;
}

// With a vocabulary of 40, id 41 wraps to row 1, as DecodeStep.IdsBeyondTheVocabularyWrapAround
// checks for another id.
const std::vector<std::uint32_t> PROMPT = {3, 17, 5, 41, 9};  // 41 is beyond the vocabulary of 40

// ForwardVariant runs every variant; BatchedVariant runs only those accepted by
// batchable_variants.
class ForwardVariant : public ::testing::TestWithParam<NamedSpec> {};
class BatchedVariant : public ::testing::TestWithParam<NamedSpec> {};

// The variants whose layers all have a batched form.
std::vector<NamedSpec> batchable_variants() {
  std::vector<NamedSpec> out;
  for (NamedSpec& v : model_variants()) {
    // A model is built here just to ask prefill_batch_allowed about the PROMPT length. Variants it
    // refuses are dropped, so BatchedVariant never meets a layer without a batched form.
    if (prefill_batch_allowed(build_model(v.spec), PROMPT.size())) out.push_back(std::move(v));
  }
  return out;
}

// Feeds the prompt, then 8 more ids picked by argmax of the reference logits. Both sides follow
// the same sequence even where the runtime logits differ within the 2e-4 tolerance.
TEST_P(ForwardVariant, EveryTokenMatchesTheReference) {
  Model model = build_model(GetParam().spec);
  Reference reference(model);
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  std::vector<float> want;
  for (std::uint32_t id : PROMPT) {
    auto logits = decode_step(model, id);
    ASSERT_TRUE(logits.has_value()) << logits.error().text();
    want = reference.step(id);
    runtime_test::expect_close(*logits, want, 2e-4, "prompt id " + std::to_string(id));
  }
  for (int n = 0; n < 8; ++n) {
    // The id comes from the reference, not the runtime, so a near tie cannot send the two down
    // different paths.
    const std::uint32_t id = runtime_test::argmax(want);
    auto logits = decode_step(model, id);
    ASSERT_TRUE(logits.has_value()) << logits.error().text();
    want = reference.step(id);
    runtime_test::expect_close(*logits, want, 2e-4, "generated token " + std::to_string(n));
  }
  // After 5 prompt ids and 8 generated ones, both positions must agree, at 13.
  EXPECT_EQ(model.decode_state->position, reference.position());
}

// No state is set here: generate runs on a model without one. Its 10 tokens must equal the
// reference's greedy ids exactly.
TEST_P(ForwardVariant, GenerationPicksTheReferenceTokens) {
  Model model = build_model(GetParam().spec);
  Reference reference(model);
  const std::vector<std::uint32_t> want = runtime_test::reference_greedy(reference, PROMPT, 10);
  auto result = generate(model, PROMPT, {.max_tokens = 10});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->tokens, want);
  EXPECT_GE(want.size(), 3u) << "a model that stops at once compares little";
}

// Equal bits, element by element.
::testing::AssertionResult same_bits(std::span<const float> got, std::span<const float> want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << got.size() << " values, want " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]))
      return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " != " << want[i];
  }
  return ::testing::AssertionSuccess();
}

// The whole prompt in one pass gives the bits of the same prompt token by token: the last
// logits, every layer's keys and values, the producers and the position.
void expect_prefill_equals_steps(const ModelSpec& spec, std::span<const std::uint32_t> prompt) {
  Model model = build_model(spec);
  ASSERT_TRUE(prefill_batch_allowed(model, prompt.size()));
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  Result<std::vector<float>> one_by_one;
  for (std::uint32_t id : prompt) one_by_one = decode_step(model, id);
  ASSERT_TRUE(one_by_one.has_value()) << one_by_one.error().text();
  // This copy is restored later to take the next token from the stepped state.
  const DecodeState stepped = *model.decode_state;

  model.decode_state = new_decode_state(model.config, model.weights.layers);
  auto batched = prefill_batched(model, prompt);
  ASSERT_TRUE(batched.has_value()) << batched.error().text();
  EXPECT_TRUE(same_bits(*batched, *one_by_one)) << "last prompt logits";
  const DecodeState& state = *model.decode_state;
  EXPECT_EQ(state.position, prompt.size());
  // Producers are compared by layer for each kind, then the cached keys and values of every layer
  // are compared bit for bit.
  EXPECT_EQ(state.kv_producers.layer_of_kind, stepped.kv_producers.layer_of_kind);
  for (std::size_t i = 0; i < state.key_cache.size(); ++i) {
    EXPECT_TRUE(same_bits(state.key_cache[i], stepped.key_cache[i])) << "keys of layer " << i;
    EXPECT_TRUE(same_bits(state.value_cache[i], stepped.value_cache[i])) << "values of layer " << i;
  }
  // The next token continues from either state alike.
  auto after_steps = decode_step(model, 7);
  model.decode_state = stepped;
  auto after_batch = decode_step(model, 7);
  ASSERT_TRUE(after_steps.has_value() && after_batch.has_value());
  EXPECT_TRUE(same_bits(*after_steps, *after_batch)) << "logits of the token after the prompt";
}

TEST_P(BatchedVariant, PrefillGivesTheTokenByTokenLogitsAndCachesBitForBit) {
  expect_prefill_equals_steps(GetParam().spec, PROMPT);
}

// Shapes wide enough for every vector path of the products, norms and attention (heads of 16
// and more, blocks of eight positions, windows that cut through a block of queries), on every
// vector path the processor has and on the path of a processor without AVX2 and FMA, for
// prompts from one key tile to many.
TEST(BatchedPrefill, WideShapesGiveTheTokenByTokenBitsOnEveryPath) {
  std::vector<NamedSpec> shapes;
  {
    ModelSpec s;  // grouped queries (two per key/value head) with query and key norms
    s.hidden = 64;
    s.heads = 4;
    s.kv_heads = 2;
    s.intermediate = 96;
    s.head_dim = 16;
    s.layers = {{.head_dim = 16, .qk_norm = true}, {.head_dim = 16, .qk_norm = true, .four_norms = true}};
    shapes.push_back({"gqa", s});
  }
  {
    ModelSpec s;  // Gemma-style norms, a window of 5 over 21 positions, one key/value head for 8 queries
    s.family = "gemma/gemma-3-1b-it";
    s.gemma_norm = true;
    s.gelu_ffn = true;
    s.hidden = 48;
    s.heads = 8;
    s.kv_heads = 1;
    s.intermediate = 40;
    s.head_dim = 24;
    s.sliding_window = 5;
    s.layers = {{.kind = AttentionKind::Sliding, .head_dim = 24, .qk_norm = true, .four_norms = true},
                {.kind = AttentionKind::Full, .head_dim = 24, .four_norms = true}};
    shapes.push_back({"gemma3-window", s});
  }
  {
    ModelSpec s;  // as many key/value heads as query heads, a head width off the vector width
    s.hidden = 40;
    s.heads = 3;
    s.kv_heads = 3;
    s.intermediate = 56;
    s.head_dim = 12;
    s.layers = {{.head_dim = 12}, {.head_dim = 12, .qk_norm = true}};
    shapes.push_back({"mha", s});
  }
  // Only vector paths the processor has are forced. The scalar path is always added, so every
  // machine runs at least that path.
  const sys::CpuFeatures& have = sys::cpu_features();
  std::vector<std::pair<std::string, sys::CpuFeatures>> paths;
  // Each forced path keeps the processor's own f16c flag and forces the other features on or off.
  if (have.avx2 && have.fma && have.avx512f) paths.push_back({"avx512", {true, true, have.f16c, true}});
  if (have.avx2 && have.fma) paths.push_back({"avx2", {true, true, have.f16c, false}});
  paths.push_back({"scalar", {}});
  // Lengths 21, 300 and 2500 span from a single key tile to many.
  for (const std::size_t length : {21, 300, 2500}) {
    std::vector<std::uint32_t> prompt(length);
    for (std::size_t t = 0; t < prompt.size(); ++t) prompt[t] = static_cast<std::uint32_t>((t * 13 + 5) % 40);
    for (const auto& [path, features] : paths) {
      // The forced features hold while force lives, that is for all shapes of one path and length.
      test_support::ForcedCpuFeatures force(features);
      for (const NamedSpec& shape : shapes) {
        SCOPED_TRACE(shape.name + " " + path + " over " + std::to_string(length) + " tokens");
        expect_prefill_equals_steps(shape.spec, prompt);
      }
    }
  }
}

// Test names may hold only letters, digits and underscores, so "qwen3.5-delta" becomes
// "qwen3_5_delta".
std::string variant_name(const ::testing::TestParamInfo<NamedSpec>& info) {
  std::string name = info.param.name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Families, ForwardVariant, ::testing::ValuesIn(model_variants()), variant_name);
INSTANTIATE_TEST_SUITE_P(Families, BatchedVariant, ::testing::ValuesIn(batchable_variants()), variant_name);

// The default spec has 2 layers, hidden 16, a vocabulary of 40 and 2 key/value heads of width 4,
// as the fault messages below show.
Model small_model() { return build_model(ModelSpec{}); }

// Without a state, decode_step refuses with InvalidParam and does not create one.
TEST(DecodeStep, WithoutAStateFailsAndLeavesNone) {
  Model model = small_model();
  auto logits = decode_step(model, 1);
  ASSERT_FALSE(logits.has_value());
  EXPECT_EQ(logits.error(),
            (EngineError{ErrorKind::InvalidParam, "decode state missing; call generate/prefill first"}));
  EXPECT_FALSE(model.decode_state.has_value());
}

TEST(DecodeStep, AdvancesThePositionByOneAndAppendsOneRowPerProducer) {
  Model model = small_model();
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  ASSERT_TRUE(decode_step(model, 2).has_value());
  ASSERT_TRUE(decode_step(model, 7).has_value());
  EXPECT_EQ(model.decode_state->position, 2u);
  // Each token adds one row of 2 heads x 4 values per layer, so two tokens give 16.
  for (const auto& keys : model.decode_state->key_cache) EXPECT_EQ(keys.size(), 2u * 2 * 4);
  // After the step, the Full producer on record is layer 1, the later of the two default layers.
  EXPECT_EQ(kv_producers_get(model.decode_state->kv_producers, AttentionKind::Full), 1u);
}

TEST(DecodeStep, IdsBeyondTheVocabularyWrapAround) {
  Model model = small_model();
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  // 40 * 3 + 4 = 124 wraps to row 4. Each call gets a fresh state, so both run at position 0 and
  // must give equal logits.
  auto wrapped = decode_step(model, 40 * 3 + 4);
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  auto direct = decode_step(model, 4);
  ASSERT_TRUE(wrapped.has_value() && direct.has_value());
  EXPECT_EQ(*wrapped, *direct);
}

// Layer 3's query norm gets a fifth value against head width 4. Layers 0 to 2 keep the 8 values
// they appended, layer 3 appends nothing, and the position stays at 0.
TEST(DecodeStep, FailureInALaterLayerKeepsEarlierRowsAndThePosition) {
  ModelSpec spec;
  spec.layers = {{}, {}, {}, {.qk_norm = true}};
  Model model = build_model(spec);
  std::get<Attention>(model.weights.layers[3].mixer).q_norm->push_back(1.0f);
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  auto logits = decode_step(model, 5);
  ASSERT_FALSE(logits.has_value());
  EXPECT_EQ(logits.error(), (EngineError{ErrorKind::ShapeMismatch, "q_norm len 5 != head_dim 4"}));
  ASSERT_TRUE(model.decode_state.has_value());
  EXPECT_EQ(model.decode_state->position, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(model.decode_state->key_cache[i].size(), 8u) << i;
  EXPECT_TRUE(model.decode_state->key_cache[3].empty());
}

// Layer 0 consumes sliding keys, but no layer produces that kind, so the step fails with Format.
TEST(DecodeStep, ConsumerWithoutAProducerOfItsKindFails) {
  ModelSpec spec;
  spec.layers = {{.kind = AttentionKind::Sliding, .produces_kv = false}, {}};
  Model model = build_model(spec);
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  auto logits = decode_step(model, 5);
  ASSERT_FALSE(logits.has_value());
  EXPECT_EQ(logits.error(), (EngineError{ErrorKind::Format, "KV-consumer layer 0 has no producer of kind Sliding"}));
}

TEST(DecodeStep, ConsumerOfALaterPassReadsTheProducerOfAnEarlierOne) {
  // Layer 0 consumes Full keys; the producer of that kind is layer 1, so only the second
  // token finds one (the first token's row of layer 1).
  ModelSpec spec;
  spec.layers = {{.kind = AttentionKind::Full, .produces_kv = false}, {.kind = AttentionKind::Full}};
  Model model = build_model(spec);
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  // The first step fails: no Full producer is on record yet when layer 0 runs.
  ASSERT_FALSE(decode_step(model, 5).has_value());
  // A fresh state with layer 1 registered as Full producer and one row of 8 keys and 8 values, as
  // if a token had passed.
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  kv_producers_insert(state.kv_producers, AttentionKind::Full, 1);
  state.key_cache[1].assign(8, 0.5f);
  state.value_cache[1].assign(8, 0.25f);
  model.decode_state = std::move(state);
  auto logits = decode_step(model, 5);
  ASSERT_TRUE(logits.has_value()) << logits.error().text();
  // The consumer layer stores nothing; layer 1 grows from 8 to 16 values with the new token.
  EXPECT_TRUE(model.decode_state->key_cache[0].empty());
  EXPECT_EQ(model.decode_state->key_cache[1].size(), 16u);
}

// Each case damages a fresh small model, and forward_token runs token 3 on a fresh state. For
// example, vocabulary 41 needs 41 * 16 = 656 embedding values but 640 exist; a head of 16 * 40 + 5
// = 645 is not a multiple of 16.
TEST(ForwardToken, ShapeFaultsAreReportedWithTheirMessages) {
  const struct {
    std::string what;
    std::function<void(Model&)> damage;
    EngineError error;
  } cases[] = {
      {"hidden 0", [](Model& m) { m.config.hidden_size = 0; }, {ErrorKind::ShapeMismatch, "hidden_size is 0"}},
      {"short embedding", [](Model& m) { m.config.vocab_size = 41; },
       {ErrorKind::ShapeMismatch, "embedding length 640 not compatible with vocab=41 hidden=16"}},
      {"vocabulary 0", [](Model& m) { m.config.vocab_size = 0; },
       {ErrorKind::ShapeMismatch, "vocab_size is 0: no embedding row for token 3"}},
      {"query rows",
       [](Model& m) {
         auto& q = std::get<Attention>(m.weights.layers[0].mixer).q_proj;
         // 16 * 16 + 3 = 259 values are not a multiple of hidden 16.
         q.data = std::make_shared<const SharedArray<float>>(16 * 16 + 3, 0.1f);
       },
       {ErrorKind::ShapeMismatch, "attn q proj weight not divisible by hidden_size"}},
      {"heads", [](Model& m) { m.config.num_attention_heads = 3; },
       {ErrorKind::ShapeMismatch, "q_dim not divisible by num_attention_heads"}},
      {"output rows",
       [](Model& m) {
         auto& o = std::get<Attention>(m.weights.layers[0].mixer).o_proj;
         o.data = std::make_shared<const SharedArray<float>>(16 * 8, 0.1f);
       },
       {ErrorKind::ShapeMismatch, "attn output proj weight shape mismatch (wo_len=128 hidden=16 q_dim=16)"}},
      {"key rows",
       [](Model& m) {
         auto& k = std::get<Attention>(m.weights.layers[0].mixer).k_proj;
         // 16 * 8 + 1 = 129 values are not a multiple of hidden 16.
         k->data = std::make_shared<const SharedArray<float>>(16 * 8 + 1, 0.1f);
       },
       {ErrorKind::ShapeMismatch, "attn kv proj weight not divisible by hidden_size"}},
      {"key heads", [](Model& m) { m.config.num_kv_heads = 1; },
       {ErrorKind::ShapeMismatch, "kv dims 8/8 != n_kv*head_dim 4"}},
      {"key norm",
       [](Model& m) { std::get<Attention>(m.weights.layers[0].mixer).k_norm = std::vector<float>(3, 1.0f); },
       {ErrorKind::ShapeMismatch, "k_norm len 3 != head_dim 4"}},
      {"output head",
       [](Model& m) { m.weights.lm_head.data = std::make_shared<const SharedArray<float>>(16 * 40 + 5, 0.1f); },
       {ErrorKind::ShapeMismatch, "lm_head len 645 not divisible by hidden 16"}},
  };
  for (const auto& c : cases) {
    Model model = small_model();
    c.damage(model);
    DecodeState state = new_decode_state(model.config, model.weights.layers);
    auto logits = forward_token(model, state, 3);
    ASSERT_FALSE(logits.has_value()) << c.what;
    EXPECT_EQ(logits.error(), c.error) << c.what;
  }
}

// forward_positions refuses a state that already holds a token, and a state with fewer layers than
// the model.
TEST(ForwardPositions, RefusesStatesItCannotComputeCorrectly) {
  Model model = small_model();
  // Causal attention over a batch covers only the batch's own rows: an earlier row would be
  // seen by no query, or a later one by every query.
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  ASSERT_TRUE(forward_token(model, state, 3).has_value());
  auto batched = forward_positions(model, state, std::vector<std::uint32_t>{4, 5});
  ASSERT_FALSE(batched.has_value());
  EXPECT_EQ(batched.error(),
            (EngineError{ErrorKind::InvalidParam,
                         "batched prefill needs a fresh decode state (cache holds 24 values, 2 new rows)"}));

  // A state made for fewer layers than the model has.
  DecodeState short_state = new_decode_state(model.config, {});
  short_state.key_cache.resize(1);
  auto logits = forward_token(model, short_state, 3);
  ASSERT_FALSE(logits.has_value());
  EXPECT_EQ(logits.error(), (EngineError{ErrorKind::ShapeMismatch, "decode state holds 1 layers, model has 2"}));
}

TEST(ForwardToken, SoftCapBoundsTheLogits) {
  // The same spec is built with and without the cap, so the uncapped logits are exactly the values
  // the cap is applied to.
  ModelSpec spec;
  spec.softcap = 0.5f;
  Model capped = build_model(spec);
  spec.softcap.reset();
  Model plain = build_model(spec);
  DecodeState a = new_decode_state(capped.config, capped.weights.layers);
  DecodeState b = new_decode_state(plain.config, plain.weights.layers);
  auto with_cap = forward_token(capped, a, 3);
  auto without = forward_token(plain, b, 3);
  ASSERT_TRUE(with_cap.has_value() && without.has_value());
  for (std::size_t j = 0; j < without->size(); ++j) {
    EXPECT_EQ((*with_cap)[j], std::tanh((*without)[j] / 0.5f) * 0.5f);  // tanhf, single precision throughout
    EXPECT_LT(std::fabs((*with_cap)[j]), 0.5f);
  }
}

}  // namespace
}  // namespace vemo
