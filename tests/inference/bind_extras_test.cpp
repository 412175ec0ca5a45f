/*
 * Tests how weight binding picks up the Gemma 3n and Gemma 4 extras: per-layer inputs (PLE),
 * AltUp, Laurel and the AltUp projections. Small helpers add each group of tensors to a tiny
 * attention bundle writer, and `bind_extras` binds what was written under a family name. The tests
 * then compare the bound tensors with the written values, or compare the exact error that a
 * missing, partial or misshapen group gives. Two completeness checks, which refuse large models
 * that lack a block, are also called directly.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tiny_model.hpp"
#include "vemo/inference/bind.hpp"
#include "vemo/inference/tensor_names.hpp"

namespace vemo {
namespace {

using tiny::BundleWriter;
using tiny::data;
using tiny::Dims;
using tiny::expected;
using tiny::layer_name;
using tiny::matrix;
using tiny::ScratchDir;

// Width of one layer's per-layer input; every PLE shape below is built from it.
constexpr std::uint64_t kPleDim = 2;
const std::string kGemma3n = "gemma/gemma-3n-e2b-it";
const std::string kGemma4 = "gemma/gemma-4-e2b-it";

// Adds one layer's PLE tensors: gate kPleDim x h, projection h x kPleDim and a post norm of h
// values, with h the hidden width (8 in the tiny model).
void layer_ple(BundleWriter& w, std::uint64_t i, std::uint64_t h = 8) {
  matrix(w, layer_name(i, "per_layer_input_gate.weight"), kPleDim, h);
  matrix(w, layer_name(i, "per_layer_projection.weight"), h, kPleDim);
  matrix(w, layer_name(i, "post_per_layer_input_norm.weight"), 1, h);
}

// Adds the model-level PLE block. The table has 5 rows of `layers * kPleDim` values, the packed
// width; for 2 layers that is 5 x 4 = 20 values. The projection holds packed x h values, which is
// 4 x 8 = 32.
void model_ple(BundleWriter& w, std::uint64_t layers, std::uint64_t h = 8) {
  matrix(w, "model.language_model.embed_tokens_per_layer.weight", 5, layers * kPleDim);
  matrix(w, "model.per_layer_model_projection.weight", layers * kPleDim, h);
  matrix(w, "model.per_layer_projection_norm.weight", 1, kPleDim);
}

// One layer's AltUp tensors, sized for a hidden width of 8: router 4 x 8, router norm 8,
// prediction coefficients 16 x 4, correction coefficients 4 x 4 and an output scale of 8.
void layer_altup(BundleWriter& w, std::uint64_t i) {
  matrix(w, layer_name(i, "altup.modality_router.weight"), 4, 8);
  matrix(w, layer_name(i, "altup.router_norm.weight"), 1, 8);
  matrix(w, layer_name(i, "altup.prediction_coefs.weight"), 16, 4);
  matrix(w, layer_name(i, "altup.correction_coefs.weight"), 4, 4);
  matrix(w, layer_name(i, "altup.correct_output_scale"), 1, 8);
}

// Laurel with rank 2: left is 2 x 8 and right is 8 x 2, so the binder reads rank as left's values
// divided by the hidden width.
void layer_laurel(BundleWriter& w, std::uint64_t i) {
  matrix(w, layer_name(i, "laurel.linear_left.weight"), 2, 8);
  matrix(w, layer_name(i, "laurel.linear_right.weight"), 8, 2);
  matrix(w, layer_name(i, "laurel.post_laurel_norm.weight"), 1, 8);
}

// Three projections of each kind, each hidden x hidden (8 x 8 = 64 values).
void altup_projections(BundleWriter& w) {
  for (int k = 0; k < 3; ++k) {
    matrix(w, fmt::format("model.altup_projections.{}.weight", k), 8, 8);
    matrix(w, fmt::format("model.altup_unembed_projections.{}.weight", k), 8, 8);
  }
}

// Attention layers with every Gemma 3n extra.
BundleWriter extras_model(std::uint64_t layers) {
  BundleWriter w = tiny::attention_model(layers);
  for (std::uint64_t i = 0; i < layers; ++i) {
    layer_ple(w, i);
    layer_altup(w, i);
    layer_laurel(w, i);
  }
  model_ple(w, layers);
  altup_projections(w);
  return w;
}

// Family defaults to Gemma 3n, the family whose AltUp and Laurel rules these tests exercise.
Result<ModelWeights> bind_extras(const BundleWriter& w, const std::string& family = kGemma3n) {
  return tiny::bind_written(w, family);
}

TEST(BindExtras, EveryExtraOfEveryLayer) {
  const BundleWriter w = extras_model(2);
  auto bound = bind_extras(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  const ModelWeights& m = *bound;

  ASSERT_TRUE(m.ple.has_value());
  EXPECT_EQ(*m.ple->table, expected(w, "model.language_model.embed_tokens_per_layer.weight"));
  EXPECT_EQ(data(m.ple->projection), expected(w, "model.per_layer_model_projection.weight"));
  EXPECT_EQ(m.ple->projection_norm, expected(w, "model.per_layer_projection_norm.weight"));
  // The width comes out as 2: a packed width of 4 (2 layers x 2) split over the 2 layers.
  EXPECT_EQ(m.ple->ple_dim, kPleDim);

  ASSERT_EQ(m.altup_projections.size(), 3u);
  ASSERT_EQ(m.altup_unembed_projections.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(data(m.altup_projections[k]), expected(w, fmt::format("model.altup_projections.{}.weight", k)));
    EXPECT_EQ(data(m.altup_unembed_projections[k]),
              expected(w, fmt::format("model.altup_unembed_projections.{}.weight", k)));
  }

  for (std::uint64_t i = 0; i < 2; ++i) {
    const LayerWeights& layer = m.layers[i];
    ASSERT_TRUE(layer.ple && layer.altup && layer.laurel_weights) << i;
    EXPECT_EQ(data(layer.ple->gate), expected(w, layer_name(i, "per_layer_input_gate.weight")));
    EXPECT_EQ(data(layer.ple->proj), expected(w, layer_name(i, "per_layer_projection.weight")));
    EXPECT_EQ(layer.ple->post_norm, expected(w, layer_name(i, "post_per_layer_input_norm.weight")));
    EXPECT_EQ(data(layer.altup->router), expected(w, layer_name(i, "altup.modality_router.weight")));
    EXPECT_EQ(layer.altup->router_norm, expected(w, layer_name(i, "altup.router_norm.weight")));
    EXPECT_EQ(data(layer.altup->prediction_coefs), expected(w, layer_name(i, "altup.prediction_coefs.weight")));
    EXPECT_EQ(data(layer.altup->correction_coefs), expected(w, layer_name(i, "altup.correction_coefs.weight")));
    EXPECT_EQ(layer.altup->correct_output_scale, expected(w, layer_name(i, "altup.correct_output_scale")));
    EXPECT_EQ(data(layer.laurel_weights->linear_left), expected(w, layer_name(i, "laurel.linear_left.weight")));
    EXPECT_EQ(data(layer.laurel_weights->linear_right), expected(w, layer_name(i, "laurel.linear_right.weight")));
    EXPECT_EQ(layer.laurel_weights->post_laurel_norm, expected(w, layer_name(i, "laurel.post_laurel_norm.weight")));
    // 16 left values over a hidden width of 8 give rank 2.
    EXPECT_EQ(layer.laurel_weights->rank, 2u);
  }
  // Both completeness checks pass on a complete model, whatever its width.
  EXPECT_TRUE(check_gemma4_ple(m.ple.has_value(), 2048, kGemma3n).has_value());
  EXPECT_TRUE(check_gemma3n_altup(m, 2048, kGemma3n).has_value());
}

TEST(BindExtras, PerLayerInputBlockIsStrictOnlyForLargeGemma) {
  // Small models, and other families, load without the block.
  for (const std::string& family : {kGemma3n, kGemma4, std::string("lfm/lfm2-350m")}) {
    // The tiny attention model is narrow, so no family here reaches the width at which the PLE
    // block becomes required.
    auto bound = bind_extras(tiny::attention_model(1), family);
    ASSERT_TRUE(bound.has_value()) << family << ": " << bound.error().text();
    EXPECT_FALSE(bound->ple.has_value());
  }
  // Without the block, a layer's own per-layer weights are kept as they are, untested.
  BundleWriter loose = tiny::attention_model(1);
  // Shapes of 1 x 3 fit no hidden width of 8; they are kept because shape checks on a layer's PLE
  // run only when the model-level block exists.
  matrix(loose, layer_name(0, "per_layer_input_gate.weight"), 1, 3);
  matrix(loose, layer_name(0, "per_layer_projection.weight"), 1, 3);
  matrix(loose, layer_name(0, "post_per_layer_input_norm.weight"), 1, 3);
  auto bound = bind_extras(loose);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_TRUE(bound->layers[0].ple.has_value());

  // Large Gemma 4: every missing part is named; present parts read "ok".
  const Dims wide{.h = 1024, .q_dim = 8, .kv_dim = 4, .inter = 4, .vocab = 4};
  BundleWriter large = tiny::attention_model(1, wide);
  auto missing = bind_extras(large, kGemma4);
  ASSERT_FALSE(missing.has_value());
  // Builds the "tried" text of a missing tensor from each alternate name the binder searched,
  // joined with commas.
  auto tried = [](std::span<const std::string_view> names) {
    std::string text;
    for (std::string_view name : names) text += (text.empty() ? "" : ", ") + std::string(name);
    return "format: missing tensor (tried " + text + ")";
  };
  EXPECT_EQ(missing.error(),
            (EngineError{ErrorKind::Format, kGemma4 + ": codebook PLE required (embed_tokens_per_layer=" +
                                                tried(PLE_TABLE_NAMES) + ", per_layer_model_projection=" +
                                                tried(PLE_PROJECTION_NAMES) + ", per_layer_projection_norm=missing)"}));
  // The table goes under a different accepted name. The error stays the same under Gemma 3n, and
  // each part now reads "ok" except the projection.
  matrix(large, "model.per_layer_projection_norm.weight", 1, kPleDim);
  matrix(large, "language_model.model.embed_tokens_per_layer.weight", 3, kPleDim);
  EXPECT_EQ(bind_extras(large, kGemma3n).error().message,
            kGemma3n + ": codebook PLE required (embed_tokens_per_layer=ok, per_layer_model_projection=" +
                tried(PLE_PROJECTION_NAMES) + ", per_layer_projection_norm=ok)");
  // Table 3 x 2 and projection 2 x 1024 match a packed width of 2 (1 layer x 2). The layer PLE
  // tensors must be widened to 1024 as well, because with the block present they are checked.
  matrix(large, "model.language_model.per_layer_model_projection.weight", kPleDim, 1024);
  layer_ple(large, 0, 1024);
  bound = bind_extras(large, kGemma4);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(bound->ple->ple_dim, kPleDim);
  EXPECT_EQ(bound->ple->table->size(), 3 * kPleDim);
}

TEST(BindExtras, PerLayerInputShapes) {
  // Each case writes `name` again as a flat tensor of `values` values on top of the complete
  // two-layer model. Expected sizes: table a multiple of 4, projection 4 x 8 = 32, gate 2 x 8 =
  // 16, post norm 8. So 15, 24, 8, 24 and 7 each fail, and a norm of 0 values fails before any of
  // them.
  const struct {
    const char* name;  // replaced by a tensor of `values` values
    std::uint64_t values;
    const char* message;
    ErrorKind kind;
  } cases[] = {
      {"model.per_layer_projection_norm.weight", 0, "PLE projection norm dim is 0", ErrorKind::ShapeMismatch},
      {"model.language_model.embed_tokens_per_layer.weight", 15, "PLE shapes: embed 15 proj 32 expected packed=4 hidden=8",
       ErrorKind::ShapeMismatch},
      {"model.per_layer_model_projection.weight", 24, "PLE shapes: embed 20 proj 24 expected packed=4 hidden=8",
       ErrorKind::ShapeMismatch},
      {"model.layers.0.per_layer_input_gate.weight", 8, "layer 0 PLE gate/proj shape mismatch (d=2, hidden=8)",
       ErrorKind::ShapeMismatch},
      {"model.layers.1.per_layer_projection.weight", 24, "layer 1 PLE gate/proj shape mismatch (d=2, hidden=8)",
       ErrorKind::ShapeMismatch},
      {"model.layers.1.post_per_layer_input_norm.weight", 7, "layer 1 PLE post_norm len 7 != hidden 8",
       ErrorKind::ShapeMismatch},
  };
  for (const auto& c : cases) {
    BundleWriter w = extras_model(2);
    matrix(w, c.name, 1, c.values);
    auto bound = bind_extras(w);
    ASSERT_FALSE(bound.has_value()) << c.message;
    EXPECT_EQ(bound.error(), (EngineError{c.kind, c.message}));
  }

  // A layer whose sub-record did not bind, for any reason, fails once the block is present.
  BundleWriter damaged = extras_model(2);
  // The gate is rewritten as a codebook and then made unreadable, so layer 1's PLE sub-record does
  // not bind. With the model block present, that counts as an error and not as an absent feature.
  tiny::codebook(damaged, layer_name(1, "per_layer_input_gate.weight"), kPleDim, 8);
  ScratchDir scratch;
  const Bundle bundle = tiny::open_damaged(damaged, scratch, {layer_name(1, "per_layer_input_gate.weight")});
  EXPECT_EQ(bind_weights(bundle, kGemma3n, bundle.config).error(),
            (EngineError{ErrorKind::Format, "PLE model tensors present but layer 1 missing gate/proj/norm"}));

  // No layers: the packed width is 0.
  BundleWriter empty;
  // With 0 layers the packed width is 0 x 2 = 0, while model_ple still writes the 2-layer sizes
  // (embed 5 x 4, proj 4 x 8), so the shapes cannot agree.
  tiny::set_dims(empty, 0);
  tiny::model_tensors(empty);
  model_ple(empty, 2);
  EXPECT_EQ(bind_extras(empty).error().message, "PLE shapes: embed 20 proj 32 expected packed=0 hidden=8");
}

TEST(BindExtras, AltUpAndLaurelAreAllOrNothing) {
  const struct {
    std::vector<const char*> drop;  // layer 0 tensors left out
    const char* message;            // empty: the feature is absent without error
  } altup_cases[] = {
      {{"altup.router_norm.weight"},
       "layer 0: partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, correct_output_scale)"},
      {{"altup.correct_output_scale"},
       "layer 0: partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, correct_output_scale)"},
      {{"altup.modality_router.weight", "altup.router_norm.weight", "altup.prediction_coefs.weight",
        "altup.correction_coefs.weight"},
       "layer 0: partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, correct_output_scale)"},
      {{"altup.modality_router.weight", "altup.router_norm.weight", "altup.prediction_coefs.weight",
        "altup.correction_coefs.weight", "altup.correct_output_scale"},
       ""},
      {{"laurel.post_laurel_norm.weight"}, "layer 0: partial Gemma-3n Laurel tensors"},
      {{"laurel.linear_left.weight", "laurel.linear_right.weight"}, "layer 0: partial Gemma-3n Laurel tensors"},
      {{"laurel.linear_left.weight", "laurel.linear_right.weight", "laurel.post_laurel_norm.weight"}, ""},
  };
  for (const auto& c : altup_cases) {
    BundleWriter w = tiny::attention_model(1);
    layer_altup(w, 0);
    layer_laurel(w, 0);
    // Copies layer 0 into a fresh writer, skipping the dropped names and storing each tensor as a
    // flat f32 list. Binding here tests presence, not 2-D shapes.
    BundleWriter kept;
    kept.set_model_config(w.model_config());
    for (const std::string full : {"input_layernorm.weight", "post_attention_layernorm.weight",
                                   "self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                                   "self_attn.o_proj.weight", "mlp.gate_proj.weight", "mlp.up_proj.weight",
                                   "mlp.down_proj.weight", "altup.modality_router.weight", "altup.router_norm.weight",
                                   "altup.prediction_coefs.weight", "altup.correction_coefs.weight",
                                   "altup.correct_output_scale", "laurel.linear_left.weight",
                                   "laurel.linear_right.weight", "laurel.post_laurel_norm.weight"}) {
      if (std::ranges::find(c.drop, full) != c.drop.end()) continue;
      const std::vector<float> values = expected(w, layer_name(0, full));
      kept.raw_f32(layer_name(0, full), {values.size()}, values);
    }
    // The model-level tensors are added last, after the layer 0 tensors have been copied into
    // `kept`.
    tiny::model_tensors(kept);
    auto bound = bind_extras(kept);
    // An empty message marks a case where a whole feature was dropped.
    if (*c.message == '\0') {
      ASSERT_TRUE(bound.has_value()) << bound.error().text();
      // In both empty-message cases every tensor of one feature is dropped, so the first name
      // tells which feature is gone. The other feature must still bind.
      const bool altup_dropped = std::string_view(c.drop[0]).starts_with("altup");
      EXPECT_EQ(bound->layers[0].altup.has_value(), !altup_dropped);
      EXPECT_EQ(bound->layers[0].laurel_weights.has_value(), altup_dropped);
    } else {
      ASSERT_FALSE(bound.has_value()) << c.message;
      EXPECT_EQ(bound.error(), (EngineError{ErrorKind::Format, c.message}));
    }
  }

  // An unreadable coefficient tensor is an error of its own, not an absent one.
  BundleWriter damaged = tiny::attention_model(1);
  layer_altup(damaged, 0);
  // The coefficients are made unreadable as a codebook whose packed data is too short (1 byte
  // against 32 needed). That read error comes through as a ShapeMismatch, so it is not taken for a
  // missing tensor.
  tiny::codebook(damaged, layer_name(0, "altup.prediction_coefs.weight"), 16, 4);
  ScratchDir scratch;
  Bundle bundle = tiny::open_damaged(damaged, scratch, {layer_name(0, "altup.prediction_coefs.weight")});
  EXPECT_EQ(bind_weights(bundle, kGemma3n, bundle.config).error(),
            (EngineError{ErrorKind::ShapeMismatch, "packed data length 1 < required 32"}));
  // An unreadable norm only counts as missing.
  BundleWriter norm = tiny::attention_model(1);
  layer_altup(norm, 0);
  // An unreadable router norm, by contrast, only makes the AltUp group partial, which gives the
  // Format error.
  tiny::codebook(norm, layer_name(0, "altup.router_norm.weight"), 2, 4);
  bundle = tiny::open_damaged(norm, scratch, {layer_name(0, "altup.router_norm.weight")}, "norm");
  EXPECT_EQ(bind_weights(bundle, kGemma3n, bundle.config).error().kind, ErrorKind::Format);
}

TEST(BindExtras, LaurelShapes) {
  const struct {
    std::uint64_t left, right;
    const char* message;
  } cases[] = {
      {20, 16, "layer 0 laurel left not divisible by hidden"},
      {0, 0, "layer 0 laurel rank/shape mismatch"},
      {16, 24, "layer 0 laurel rank/shape mismatch"},
  };
  // Hidden width 8: 20 left values leave a remainder of 4; 0 gives rank 0; 16 gives rank 2, which
  // needs 16 right values, not 24.
  for (const auto& c : cases) {
    BundleWriter w = tiny::attention_model(1);
    layer_laurel(w, 0);
    matrix(w, layer_name(0, "laurel.linear_left.weight"), 1, c.left);
    matrix(w, layer_name(0, "laurel.linear_right.weight"), 1, c.right);
    auto bound = bind_extras(w);
    ASSERT_FALSE(bound.has_value()) << c.message;
    EXPECT_EQ(bound.error(), (EngineError{ErrorKind::ShapeMismatch, c.message}));
  }
  // A 3 x 8 left and an 8 x 3 right give rank 3. Rank follows the tensors and is not fixed at 2.
  BundleWriter wide = tiny::attention_model(1);
  layer_laurel(wide, 0);
  matrix(wide, layer_name(0, "laurel.linear_left.weight"), 3, 8);
  matrix(wide, layer_name(0, "laurel.linear_right.weight"), 8, 3);
  auto bound = bind_extras(wide);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(bound->layers[0].laurel_weights->rank, 3u);
}

TEST(BindExtras, AltUpProjections) {
  // Short forms and model-level forms mix freely.
  BundleWriter w = tiny::attention_model(1);
  // Short `altup_proj` names and long `language_model.model` names are each accepted, one for each
  // kind of projection.
  for (int k = 0; k < 3; ++k) {
    matrix(w, fmt::format("altup_proj.{}.weight", k), 8, 8);
    matrix(w, fmt::format("language_model.model.altup_unembed_projections.{}.weight", k), 8, 8);
  }
  auto bound = bind_extras(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(data(bound->altup_projections[2]), expected(w, "altup_proj.2.weight"));
  EXPECT_EQ(bound->altup_unembed_projections.size(), 3u);

  BundleWriter partial = tiny::attention_model(1);
  for (int k = 0; k < 3; ++k) matrix(partial, fmt::format("altup_proj.{}.weight", k), 8, 8);
  // Only two unembed projections are present while there are three forward ones, so the set is
  // partial.
  for (int k = 0; k < 2; ++k) matrix(partial, fmt::format("altup_unembed.{}.weight", k), 8, 8);
  EXPECT_EQ(bind_extras(partial).error(),
            (EngineError{ErrorKind::Format, "partial Gemma-3n altup_projections / altup_unembed_projections"}));

  // A third unembed projection of 60 values fails against 8 x 8 = 64.
  matrix(partial, "altup_unembed.2.weight", 1, 60);
  EXPECT_EQ(bind_extras(partial).error(),
            (EngineError{ErrorKind::ShapeMismatch, "Gemma-3n altup projection len 60 != hidden² 8"}));
}

TEST(BindExtras, ActivationSparsityOfEarlyGemma3nLayers) {
  const struct {
    std::string family;
    std::uint64_t layers;
    std::uint64_t sparse;  // layers 0 .. sparse-1 get 0.95
  } cases[] = {{kGemma3n, 30, 10}, {kGemma3n, 29, 0}, {kGemma4, 30, 0}};
  // With 30 layers, Gemma 3n layers 0 to 9 get a sparsity of 0.95. A 29-layer Gemma 3n model and a
  // 30-layer Gemma 4 model get 0 on every layer.
  for (const auto& c : cases) {
    auto bound = bind_extras(tiny::attention_model(c.layers), c.family);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    for (std::uint64_t i = 0; i < c.layers; ++i) {
      EXPECT_EQ(bound->layers[i].activation_sparsity, i < c.sparse ? 0.95f : 0.0f) << c.family << " " << i;
    }
  }
}

TEST(CompletenessChecks, EveryMessage) {
  const std::string ple_message =
      ": codebook PLE required for Gemma-4 / Gemma-3n E2B/E4B (embed_tokens_per_layer + "
      "per_layer_model_projection + per_layer_projection_norm); refusing silent no-op";
  // The PLE check fails only when the block is absent, the hidden width is at least 1024 and the
  // family is Gemma 4 or Gemma 3n. Each of the other cases changes one of those three.
  EXPECT_EQ(check_gemma4_ple(false, 1024, kGemma4).error(), (EngineError{ErrorKind::Format, kGemma4 + ple_message}));
  EXPECT_EQ(check_gemma4_ple(false, 1536, kGemma3n).error().message, kGemma3n + ple_message);
  EXPECT_TRUE(check_gemma4_ple(false, 1023, kGemma4).has_value());
  EXPECT_TRUE(check_gemma4_ple(true, 1024, kGemma4).has_value());
  EXPECT_TRUE(check_gemma4_ple(false, 4096, "gemma/gemma-3-1b-it").has_value());

  // Every layer has AltUp and Laurel, but there are 3 forward projections against 2 unembed ones.
  // That is refused at width 2048 for Gemma 3n, and passes at 1023 or under Gemma 4.
  ModelWeights m;
  m.layers.resize(3);
  for (LayerWeights& layer : m.layers) {
    layer.altup = AltUpWeights{};
    layer.laurel_weights = LaurelWeights{};
  }
  m.altup_projections.resize(3);
  m.altup_unembed_projections.resize(2);
  EXPECT_EQ(check_gemma3n_altup(m, 2048, kGemma3n).error(),
            (EngineError{ErrorKind::Format, kGemma3n +
                                                ": Gemma-3n AltUp projections required (altup_projections + "
                                                "altup_unembed_projections); refusing silent no-op"}));
  EXPECT_TRUE(check_gemma3n_altup(m, 1023, kGemma3n).has_value());
  EXPECT_TRUE(check_gemma3n_altup(m, 2048, kGemma4).has_value());
  m.altup_unembed_projections.resize(3);
  EXPECT_TRUE(check_gemma3n_altup(m, 2048, kGemma3n).has_value());
  // Layer 1 lacks Laurel and layer 2 lacks AltUp; the message names layer 1, the lower of the two.
  m.layers[2].altup.reset();
  m.layers[1].laurel_weights.reset();
  EXPECT_EQ(check_gemma3n_altup(m, 2048, kGemma3n).error(),
            (EngineError{ErrorKind::Format, kGemma3n + ": Gemma-3n layer 1 missing AltUp/Laurel weights"}));
}

}  // namespace
}  // namespace vemo
