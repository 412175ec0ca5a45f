/*
 * Checks the short-convolution and Gated DeltaNet mixers. Damaged states or weights must fail with
 * a fixed error and leave the position at 0, and each mixer accepts exactly one position of hidden
 * values. The delta layer's decay and write strength must follow softplus and sigmoid of its
 * projected inputs. Bundles written with such layers must generate the same greedy ids as the
 * double-precision Reference. Small models come from build_model or the hand-set delta_model, and
 * bundle models are written by tiny's helpers and loaded before generate runs.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/recurrent_mixers.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::MixerSpec;
using runtime_test::ModelSpec;
using runtime_test::plain;

ModelSpec mixed_spec() {
  ModelSpec s;
  s.family = "lfm/lfm2-350m";
  // Layer 0 is a short convolution with the default kernel 3, layer 1 is attention from an empty
  // LayerSpec, and layer 2 is a Gated DeltaNet with kernel 4, so the fault cases below damage
  // state slots 0 and 2.
  s.layers = {{.mixer = MixerSpec::ShortConv}, {}, {.mixer = MixerSpec::GatedDelta, .conv_kernel = 4}};
  return s;
}

// std::get throws std::bad_variant_access when layer i holds another mixer, so callers pass only
// indices of delta layers.
GatedDeltaNet& delta_of(Model& model, std::size_t i) { return std::get<GatedDeltaNet>(model.weights.layers[i].mixer); }

// Each case starts from a fresh model and state, applies one kind of damage and runs token id 3
// through forward_token. It then expects that exact error with the position still 0, so no damage
// leaks into the next case.
TEST(RecurrentMixers, StateAndShapeFaultsAreReported) {
  const struct {
    std::string what;
    std::function<void(Model&, DecodeState&)> damage;
    EngineError error;
  } cases[] = {
      {"short-convolution window", [](Model&, DecodeState& s) { s.conv_state[0].reset(); },
       {ErrorKind::ShapeMismatch, "missing conv state"}},
      {"Gated DeltaNet window", [](Model&, DecodeState& s) { s.conv_state[2].reset(); },
       {ErrorKind::ShapeMismatch, "missing delta conv state"}},
      {"Gated DeltaNet memory", [](Model&, DecodeState& s) { s.recurrent_state[2].reset(); },
       {ErrorKind::ShapeMismatch, "missing delta recurrent state"}},
      {"convolution weights of the wrong length",
       [](Model& m, DecodeState&) { std::get<ShortConv>(m.weights.layers[0].mixer).conv_weight.pop_back(); },
       {ErrorKind::ShapeMismatch, "short_conv_step: weight len != hidden*kernel"}},
      {"an empty Gated DeltaNet convolution (kernel 0)",
       [](Model& m, DecodeState& s) {
         delta_of(m, 2).conv_kernel = 0;
         delta_of(m, 2).conv_weight.clear();
         // The state is rebuilt from the changed weights so that its windows follow kernel 0 as
         // well.
         s = new_decode_state(m.config, m.weights.layers);
       },
       {ErrorKind::ShapeMismatch, "short_conv_step: hidden and kernel must be > 0"}},
      {"Gated DeltaNet memory of the wrong size", [](Model&, DecodeState& s) { s.recurrent_state[2]->push_back(0.0f); },
       {ErrorKind::ShapeMismatch, "gated_delta_step: q/k/v/g/beta/state shape mismatch"}},
      {"decay parameters shorter than the heads", [](Model& m, DecodeState&) { delta_of(m, 2).dt_bias.pop_back(); },
       {ErrorKind::ShapeMismatch, "DeltaNet A_log/dt_bias len 2/1 != num_v_heads 2"}},
      {"an output norm of the wrong length", [](Model& m, DecodeState&) { delta_of(m, 2).norm.push_back(1.0f); },
       {ErrorKind::ShapeMismatch, "rms_norm: x length must be multiple of weight len"}},
  };
  for (const auto& c : cases) {
    Model model = build_model(mixed_spec());
    DecodeState state = new_decode_state(model.config, model.weights.layers);
    c.damage(model, state);
    auto logits = forward_token(model, state, 3);
    ASSERT_FALSE(logits.has_value()) << c.what;
    EXPECT_EQ(logits.error(), c.error) << c.what;
    // A failed step must not count the token: the position stays 0.
    EXPECT_EQ(state.position, 0u) << c.what;
  }
}

// Two ids make two rows of 16 hidden values, 32 in all, which the short-convolution mixer of layer
// 0 rejects.
TEST(RecurrentMixers, TakeOnePositionAtATime) {
  Model model = build_model(mixed_spec());
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  auto batched = forward_positions(model, state, std::vector<std::uint32_t>{3, 4});
  ASSERT_FALSE(batched.has_value());
  EXPECT_EQ(batched.error(),
            (EngineError{ErrorKind::ShapeMismatch, "short-convolution mixer takes one position of 16 values, got 32"}));
  // Layer 0 keeps kernel 3 - 1 = 2 past inputs for each of its 16 channels, and all 32 values are
  // still zero after the rejected call.
  EXPECT_EQ(*state.conv_state[0], std::vector<float>(2 * 16, 0.0f));

  const std::vector<float> two_rows(32, 0.5f);
  // Calling the delta mixer of layer 2 directly with the same 32 values gives its own message for
  // the same fault.
  auto delta = gated_delta_mixer(model, state, 2, two_rows);
  ASSERT_FALSE(delta.has_value());
  EXPECT_EQ(delta.error().message, "Gated DeltaNet mixer takes one position of 16 values, got 32");
  // Asked for the wrong kind of layer.
  EXPECT_EQ(short_conv_mixer(model, state, 1, std::vector<float>(16)).error(),
            (EngineError{ErrorKind::Format, "layer 1 has no short-convolution mixer"}));
  // Index 7 lies past the three layers of mixed_spec and gets the same Format error as a layer of
  // the wrong kind.
  EXPECT_EQ(gated_delta_mixer(model, state, 7, std::vector<float>(16)).error(),
            (EngineError{ErrorKind::Format, "layer 7 has no Gated DeltaNet mixer"}));
}

// One Gated DeltaNet layer over hidden 2, heads of width 1, kernel 1 and unit convolution
// weights: the rows of in_proj give q, k, v and z directly (after SiLU).
Model delta_model(std::uint64_t k_heads, std::uint64_t v_heads) {
  // The WeightMaker seeded 9 supplies only the random in_proj and out_proj, and every other weight
  // is set by hand below.
  runtime_test::WeightMaker make(9);
  Model model;
  model.config.hidden_size = 2;
  model.config.num_layers = 1;
  GatedDeltaNet g;
  // With heads one value wide, the key and value widths equal the head counts.
  const std::uint64_t kd = k_heads, vd = v_heads;
  // The rows of in_proj run q (kd), k (kd), v (vd), z (vd), which is how the tests below index
  // them.
  g.in_proj = make.linear(2 * (kd + vd), 2);
  g.in_proj_ba = plain(std::vector<float>(2 * v_heads * 2, 0.0f));  // b = a = 0
  // Kernel 1 keeps no past inputs, so each of the 2 kd + vd q, k and v channels passes through
  // times 1 before SiLU.
  g.conv_weight.assign(2 * kd + vd, 1.0f);
  g.conv_kernel = 1;
  g.out_proj = make.linear(2, vd);
  // A single weight, because the output norm runs over each head's one value.
  g.norm = {1.0f};
  // A_log 0 gives a factor exp(0) = 1, and with dt_bias 0 and a = 0 the decay is exp(-softplus(0))
  // = 0.5 unless a test changes these.
  g.A_log.assign(v_heads, 0.0f);
  g.dt_bias.assign(v_heads, 0.0f);
  g.num_k_heads = k_heads;
  g.num_v_heads = v_heads;
  g.head_k_dim = g.head_v_dim = 1;
  LayerWeights layer;
  layer.mixer = std::move(g);
  model.weights.layers.push_back(std::move(layer));
  return model;
}

TEST(GatedDeltaMixer, DecayPerHeadFromTheSoftplusOfItsInputs) {
  // Zero keys write nothing, so a memory of ones is left holding each head's decay g.
  Model model = delta_model(3, 3);
  GatedDeltaNet& g = delta_of(model, 0);
  std::vector<float> in_proj(g.in_proj.data->begin(), g.in_proj.data->end());
  // With three key heads the six rows of two values run q 0-2, k 3-5, so the fill below covers
  // exactly the key rows.
  ASSERT_GE(in_proj.size(), 6u * 2);
  // Zero key rows make every key SiLU(0) = 0 for any input.
  std::fill_n(in_proj.begin() + 3 * 2, 3 * 2, 0.0f);
  g.in_proj = plain(in_proj);
  // s = 0: softplus ln 2, g = 0.5. s = 100: taken as is (its exponential would overflow),
  // g = exp(-0.01 x 100). s = -30: softplus rounds to 0, g = 1.
  g.dt_bias = {0.0f, 100.0f, -30.0f};
  g.A_log = {0.0f, std::log(0.01f), 0.0f};
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  // Three heads of 1 x 1 memory, all set to 1, so after one step each entry is 1 times its head's
  // decay.
  state.recurrent_state[0] = std::vector<float>(3, 1.0f);
  auto out = gated_delta_mixer(model, state, 0, std::vector<float>{0.3f, -0.7f});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // With zero keys the read and the write of the delta rule are both zero, so only the decay
  // changes the memory.
  const std::vector<float>& decay = *state.recurrent_state[0];
  EXPECT_FLOAT_EQ(decay[0], 0.5f);
  EXPECT_NEAR(decay[1], std::exp(-1.0f), 1e-6f);
  // Head 2: softplus(-30) is about 1e-13, so exp of minus that rounds to exactly 1 in float.
  EXPECT_EQ(decay[2], 1.0f);
  EXPECT_EQ(out->size(), 2u);
}

TEST(GatedDeltaMixer, WriteStrengthIsTheSigmoidOfB) {
  // One head, empty memory, b = 0: the memory takes beta x v x k^ with beta 0.5 and k^ = +-1.
  Model model = delta_model(1, 1);
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  const std::vector<float> h = {0.8f, 0.4f};
  auto out = gated_delta_mixer(model, state, 0, h);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // Rows 1 and 2 are recomputed by hand. Kernel 1 with unit weights makes the convolution the
  // identity, so SiLU of each projection is the key or value.
  const SharedArray<float>& w = *delta_of(model, 0).in_proj.data;  // rows q, k, v, z
  auto silu_row = [&](int r) {
    const float t = w[r * 2] * h[0] + w[r * 2 + 1] * h[1];
    return t / (1.0f + std::exp(-t));
  };
  const float k = silu_row(1), v = silu_row(2);
  // Normalising a one-value key with the 1e-6 term gives about +1 or -1, by its sign.
  const float k_hat = k / std::sqrt(k * k + 1e-6f);
  // The empty memory reads 0, so the update is sigmoid(0) = 0.5 times v times k^.
  EXPECT_NEAR((*state.recurrent_state[0])[0], 0.5f * v * k_hat, 1e-6f);
}

TEST(GatedDeltaMixer, UnequalHeadCountsFailAfterTheWindowShifted) {
  Model model = delta_model(1, 2);
  // Kernel 2 keeps one past input per channel, and the 2 x 1 + 2 = 4 channels need 8 weights.
  delta_of(model, 0).conv_kernel = 2;
  delta_of(model, 0).conv_weight.assign(2 * 4, 1.0f);
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  ASSERT_EQ(state.conv_state[0]->size(), 4u);  // 2 x 1 key + 2 x 1 value channels, one past input each
  auto out = gated_delta_mixer(model, state, 0, std::vector<float>{0.3f, -0.7f});
  ASSERT_FALSE(out.has_value());
  // One key head with two value heads is rejected as Unsupported.
  EXPECT_EQ(out.error(), (EngineError{ErrorKind::Unsupported, "DeltaNet GQA (n_v != n_k) not implemented"}));
  // The window already holds the new input while the 2-value memory is still zero, so this check
  // runs after the convolution and before the memory update.
  EXPECT_NE(*state.conv_state[0], std::vector<float>(4, 0.0f));
  EXPECT_EQ(*state.recurrent_state[0], std::vector<float>(2, 0.0f));
}

// ---- Bundles on disk, loaded and generated from ----

using tiny::layer_name;
using tiny::matrix;

// Loads the written bundle from a folder named after the family and checks that generation
// runs the prompt token by token and picks the reference's tokens.
void expect_generation_follows_reference(tools::BundleWriter& writer, const std::string& folder) {
  tools::ScratchDir scratch;
  auto loaded = tiny::load_written(writer, scratch, folder);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  Model& model = *loaded;

  const std::vector<std::uint32_t> prompt = {4, 30, 11, 60, 2, 7};
  // Recurrent layers rule out batched prefill for this six-id prompt, so it runs one position at a
  // time.
  ASSERT_FALSE(prefill_batch_allowed(model, prompt.size()));
  runtime_test::Reference reference(model);
  // At most 12 greedy ids from the reference, ending before id 0.
  const std::vector<std::uint32_t> want = runtime_test::reference_greedy(reference, prompt, 12);
  auto result = generate(model, prompt, {.max_tokens = 12});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->tokens, want);
  // At least three picked ids, so the match covers more than a stop at the first step.
  EXPECT_GE(want.size(), 3u);
}

TEST(RecurrentBundle, ShortConvolutionModelGeneratesLikeTheReference) {
  tiny::Dims dims;
  dims.vocab = 48;
  tools::BundleWriter w;
  tiny::set_dims(w, 4, dims);
  // Layers 0, 1 and 3 are convolutions and layer 2 is full attention; the loop and the call after
  // it write weights for the same indices.
  w.model_config().layer_types = std::vector<std::string>{"conv", "conv", "full_attention", "conv"};
  w.model_config().tie_word_embeddings = true;
  for (std::uint64_t i : {0, 1, 3}) {
    tiny::layer_norms(w, i, dims);
    tiny::short_conv_mixer(w, i);
    tiny::dense_ffn(w, i, dims);
  }
  tiny::attention_layer(w, 2, dims);
  tiny::model_tensors(w, dims);
  expect_generation_follows_reference(w, "lfm2-350m");
}

TEST(RecurrentBundle, GatedDeltaNetModelGeneratesLikeTheReference) {
  tiny::Dims dims;
  dims.vocab = 48;
  tools::BundleWriter w;
  tiny::set_dims(w, 3, dims);
  // Delta layers 0 and 2 surround a full-attention layer 1; the loop and the block below fill
  // those indices.
  w.model_config().layer_types = std::vector<std::string>{"linear_attention", "full_attention", "linear_attention"};
  w.model_config().tie_word_embeddings = true;
  for (std::uint64_t i : {0, 2}) {
    tiny::layer_norms(w, i, dims);
    tiny::delta_mixer(w, i);
    // Each delta layer also gets its output norm tensor as one row of 2 values.
    matrix(w, layer_name(i, "linear_attn.norm.weight"), 1, 2);
    tiny::dense_ffn(w, i, dims);
  }
  // A gated attention layer: the query projection carries a gate per head.
  tiny::layer_norms(w, 1, dims);
  matrix(w, layer_name(1, "self_attn.q_proj.weight"), 2 * dims.q_dim, dims.h);
  matrix(w, layer_name(1, "self_attn.k_proj.weight"), dims.kv_dim, dims.h);
  matrix(w, layer_name(1, "self_attn.v_proj.weight"), dims.kv_dim, dims.h);
  matrix(w, layer_name(1, "self_attn.o_proj.weight"), dims.h, dims.q_dim);
  matrix(w, layer_name(1, "self_attn.q_norm.weight"), 1, 4);
  matrix(w, layer_name(1, "self_attn.k_norm.weight"), 1, 4);
  tiny::dense_ffn(w, 1, dims);
  tiny::model_tensors(w, dims);
  expect_generation_follows_reference(w, "qwen3.5-0.8b");
}

}  // namespace
}  // namespace vemo
