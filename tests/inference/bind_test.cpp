/*
 * Tests binding of whole attention models. The checks cover: tensors taken as stored, including a
 * dequantized rotated codebook tensor; whether the output head ties to the embedding per family;
 * two-norm versus four-norm layouts; which name candidate wins; missing-tensor errors listing
 * their candidates; key/value sharing between layers; query gating and projection shape checks;
 * attention kind; mixture-of-experts routing; the layer scalar; optional projector and action
 * head; and damaged tensors. Each case builds a bundle with the tiny helpers, binds it, and
 * compares the bound arrays with the stored values read back through expected.
 */
#include <cmath>
#include <limits>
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
using tiny::expected;
using tiny::layer_name;
using tiny::matrix;

// Comma-separated, in the same form as the candidate lists inside missing-tensor messages.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

const Attention& attention_of(const ModelWeights& w, std::size_t layer) {
  return std::get<Attention>(w.layers.at(layer).mixer);
}

TEST(BindWeights, AttentionModelTakesEveryTensorAsStored) {
  BundleWriter w = tiny::attention_model(2);
  // A rotated codebook tensor arrives dequantized and unrotated.
  const std::vector<float> q = tools::random_matrix(8, 8, 11);
  w.codebook(layer_name(1, "self_attn.q_proj.weight"), 8, 8, q,
             {.bits = 4, .group_size = 4, .share = tools::Share::Channel, .rotation = tools::Rotation{.seed = 5}});
  auto bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  const ModelWeights& m = *bound;

  ASSERT_EQ(m.layers.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    const LayerWeights& layer = m.layers[i];
    EXPECT_EQ(layer.input_norm, expected(w, layer_name(i, "input_layernorm.weight")));
    // Two-norm layout: the post-attention tensor is the norm before the feed-forward block.
    EXPECT_EQ(layer.pre_ffn_norm, expected(w, layer_name(i, "post_attention_layernorm.weight")));
    EXPECT_FALSE(layer.post_attn_norm.has_value());
    EXPECT_FALSE(layer.post_ffn_norm.has_value());
    EXPECT_FALSE(layer.ple || layer.altup || layer.laurel_weights);
    // Defaults when the bundle has no such tensors: no sparsity and a scalar of 1.
    EXPECT_EQ(layer.activation_sparsity, 0.0f);
    EXPECT_EQ(layer.layer_scalar, 1.0f);

    const Attention& a = attention_of(m, i);
    EXPECT_EQ(data(a.q_proj), expected(w, layer_name(i, "self_attn.q_proj.weight")));
    EXPECT_EQ(data(*a.k_proj), expected(w, layer_name(i, "self_attn.k_proj.weight")));
    EXPECT_EQ(data(*a.v_proj), expected(w, layer_name(i, "self_attn.v_proj.weight")));
    EXPECT_EQ(data(a.o_proj), expected(w, layer_name(i, "self_attn.o_proj.weight")));
    // The rotation is removed at bind time, so the rotated codebook tensor also binds as Plain
    // with hadamard seed 0.
    EXPECT_EQ(a.q_proj.kind, LinearKind::Plain);
    EXPECT_EQ(a.q_proj.hadamard_seed, 0u);
    EXPECT_FALSE(a.q_norm || a.k_norm || a.v_norm);
    EXPECT_EQ(a.kind, AttentionKind::Full);
    EXPECT_FALSE(a.gated_query);

    const Dense& ffn = std::get<Dense>(layer.ffn);
    EXPECT_EQ(data(ffn.gate), expected(w, layer_name(i, "mlp.gate_proj.weight")));
    EXPECT_EQ(data(ffn.up), expected(w, layer_name(i, "mlp.up_proj.weight")));
    EXPECT_EQ(data(ffn.down), expected(w, layer_name(i, "mlp.down_proj.weight")));
  }
  // 8 x 8 = 64 values after dequantization.
  EXPECT_EQ(data(attention_of(m, 1).q_proj).size(), 64u);
  EXPECT_EQ(data(m.embed_tokens), expected(w, "model.embed_tokens.weight"));
  EXPECT_EQ(m.final_norm, expected(w, "model.norm.weight"));
  // Untied without an output tensor: the head list falls back to a copy of the embedding.
  EXPECT_EQ(data(m.lm_head), data(m.embed_tokens));
  // Different data handles: the fallback head is a copy, not a share of the embedding.
  EXPECT_NE(m.lm_head.data, m.embed_tokens.data);
  EXPECT_FALSE(m.mm_projector || m.action_head || m.ple);
  EXPECT_TRUE(m.altup_projections.empty());
  EXPECT_TRUE(m.altup_unembed_projections.empty());
}

TEST(BindWeights, TiedHeadsHoldTheEmbeddingArray) {
  // Some families tie regardless of the flag. qwen3-0.6b and gemma-4 tie even with tie false, and
  // gemma-3n ties with it unset, while lfm ties only when the flag is true.
  const struct {
    const char* family;
    std::optional<bool> tie;
    bool tied;
  } cases[] = {
      {"lfm/lfm2-350m", true, true},
      {"lfm/lfm2-350m", false, false},
      {"lfm/lfm2-350m", std::nullopt, false},
      {"qwen/qwen3-0.6b", false, true},
      {"qwen/qwen3.5-0.8b", std::nullopt, false},
      {"gemma/gemma-4-e2b-it", false, true},
      {"gemma/gemma-3n-e2b-it", std::nullopt, true},
      {"gemma/gemma-3-1b-it", std::nullopt, false},
  };
  for (const auto& c : cases) {
    BundleWriter w = tiny::attention_model(1);
    w.model_config().tie_word_embeddings = c.tie;
    // An lm_head tensor is always present, so a tied case proves the tensor was ignored in favour
    // of the embedding.
    matrix(w, "lm_head.weight", 32, 8);
    auto bound = tiny::bind_written(w, c.family);
    ASSERT_TRUE(bound.has_value()) << c.family << ": " << bound.error().text();
    if (c.tied) {
      EXPECT_EQ(bound->lm_head.data, bound->embed_tokens.data) << c.family;
      // Two holders, the embedding and the head, share one array.
      EXPECT_EQ(bound->embed_tokens.data.use_count(), 2) << c.family;
    } else {
      EXPECT_EQ(data(bound->lm_head), expected(w, "lm_head.weight")) << c.family;
    }
  }
  // "output.weight" comes before "lm_head.weight".
  BundleWriter w = tiny::attention_model(1);
  matrix(w, "lm_head.weight", 32, 8);
  matrix(w, "output.weight", 32, 8);
  // With both names present, the head is read from output.weight.
  EXPECT_EQ(data(tiny::bind_written(w)->lm_head), expected(w, "output.weight"));
}

TEST(BindWeights, NormLayouts) {
  // Four-norm layout, marked by a layer-prefixed pre-feed-forward norm.
  BundleWriter four = tiny::attention_model(1);
  // The prefixed pre_feedforward tensor switches the layer to four norms. post_attention_layernorm
  // then binds as post_attn_norm instead of the pre-feed-forward norm.
  matrix(four, "model.language_model.layers.0.pre_feedforward_layernorm.weight", 1, 8);
  matrix(four, layer_name(0, "post_feedforward_layernorm.weight"), 1, 8);
  matrix(four, "blk.0.ffn_norm.weight", 1, 8);  // the probe's prefixed name wins
  auto bound = tiny::bind_written(four);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  const LayerWeights& layer = bound->layers[0];
  EXPECT_EQ(layer.pre_ffn_norm, expected(four, "model.language_model.layers.0.pre_feedforward_layernorm.weight"));
  EXPECT_EQ(layer.post_attn_norm, expected(four, layer_name(0, "post_attention_layernorm.weight")));
  EXPECT_EQ(layer.post_ffn_norm, expected(four, layer_name(0, "post_feedforward_layernorm.weight")));

  // GGUF names never mark the four-norm layout, even with a post-attention norm.
  BundleWriter gguf;
  tiny::set_dims(gguf, 1);
  matrix(gguf, "blk.0.attn_norm.weight", 1, 8);
  matrix(gguf, "blk.0.ffn_norm.weight", 1, 8);
  matrix(gguf, "blk.0.attn_post_norm.weight", 1, 8);
  matrix(gguf, "blk.0.ffn_post_norm.weight", 1, 8);
  matrix(gguf, "blk.0.attn_q.weight", 8, 8);
  matrix(gguf, "blk.0.attn_k.weight", 4, 8);
  matrix(gguf, "blk.0.attn_v.weight", 4, 8);
  matrix(gguf, "blk.0.attn_output.weight", 8, 8);
  matrix(gguf, "blk.0.ffn_gate.weight", 16, 8);
  matrix(gguf, "blk.0.ffn_up.weight", 16, 8);
  matrix(gguf, "blk.0.ffn_down.weight", 8, 16);
  matrix(gguf, "token_embd.weight", 32, 8);
  matrix(gguf, "output_norm.weight", 1, 8);
  matrix(gguf, "output.weight", 32, 8);
  bound = tiny::bind_written(gguf);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(bound->layers[0].input_norm, expected(gguf, "blk.0.attn_norm.weight"));
  EXPECT_EQ(bound->layers[0].pre_ffn_norm, expected(gguf, "blk.0.ffn_norm.weight"));
  EXPECT_FALSE(bound->layers[0].post_attn_norm.has_value());
  EXPECT_EQ(bound->layers[0].post_ffn_norm, expected(gguf, "blk.0.ffn_post_norm.weight"));
  EXPECT_EQ(data(attention_of(*bound, 0).o_proj), expected(gguf, "blk.0.attn_output.weight"));
  EXPECT_EQ(data(bound->embed_tokens), expected(gguf, "token_embd.weight"));
  EXPECT_EQ(data(bound->lm_head), expected(gguf, "output.weight"));
  EXPECT_EQ(bound->final_norm, expected(gguf, "output_norm.weight"));
}

TEST(BindWeights, FirstPresentCandidateWins) {
  BundleWriter w = tiny::attention_model(1);
  // The GGUF name comes first among candidates, so it beats the model.layers q_proj already in the
  // model.
  matrix(w, "blk.0.attn_q.weight", 8, 8);
  // model.model. is a later prefix than model.layers., so the o_proj from attention_model wins.
  matrix(w, "model.model.layers.0.self_attn.o_proj.weight", 8, 8);
  // q_norm under a later prefix still beats query_layernorm under model.layers., so the q_norm
  // candidates are tried before the query_layernorm ones. key_layernorm is the only key norm, so
  // it binds as k_norm.
  matrix(w, "model.language_model.layers.0.self_attn.q_norm.weight", 1, 4);
  matrix(w, "model.layers.0.self_attn.query_layernorm.weight", 1, 4);
  matrix(w, "model.layers.0.self_attn.key_layernorm.weight", 1, 4);
  auto bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  const Attention& a = attention_of(*bound, 0);
  EXPECT_EQ(data(a.q_proj), expected(w, "blk.0.attn_q.weight"));
  EXPECT_EQ(data(a.o_proj), expected(w, layer_name(0, "self_attn.o_proj.weight")));
  EXPECT_EQ(a.q_norm, expected(w, "model.language_model.layers.0.self_attn.q_norm.weight"));
  EXPECT_EQ(a.k_norm, expected(w, "model.layers.0.self_attn.key_layernorm.weight"));
  // No value-norm tensor is written, so v_norm stays empty.
  EXPECT_FALSE(a.v_norm.has_value());

  // Only a later prefix holds the tensor: it is found there.
  BundleWriter nested;
  tiny::set_dims(nested, 1);
  tiny::layer_norms(nested, 0);
  // q_proj exists only under the language_model.model. prefix and is still found there.
  matrix(nested, "language_model.model.layers.0.self_attn.q_proj.weight", 8, 8);
  matrix(nested, layer_name(0, "self_attn.k_proj.weight"), 4, 8);
  matrix(nested, layer_name(0, "self_attn.v_proj.weight"), 4, 8);
  matrix(nested, layer_name(0, "self_attn.o_proj.weight"), 8, 8);
  // w1 binds as the gate and w3 as the up projection, each found under a different prefix.
  matrix(nested, "model.layers.0.feed_forward.w1.weight", 16, 8);
  matrix(nested, "model.model.layers.0.mlp.w3.weight", 16, 8);
  matrix(nested, layer_name(0, "mlp.down_proj.weight"), 8, 16);
  matrix(nested, "model.language_model.embed_tokens.weight", 32, 8);
  matrix(nested, "model.language_model.norm.weight", 1, 8);
  bound = tiny::bind_written(nested);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(data(attention_of(*bound, 0).q_proj), expected(nested, "language_model.model.layers.0.self_attn.q_proj.weight"));
  EXPECT_EQ(data(std::get<Dense>(bound->layers[0].ffn).gate), expected(nested, "model.layers.0.feed_forward.w1.weight"));
  EXPECT_EQ(data(std::get<Dense>(bound->layers[0].ffn).up), expected(nested, "model.model.layers.0.mlp.w3.weight"));
  // No head tensor and untied, so the head is the embedding found under model.language_model.
  EXPECT_EQ(data(bound->lm_head), expected(nested, "model.language_model.embed_tokens.weight"));
}

TEST(BindWeights, MissingRequiredTensorsListTheirCandidates) {
  auto missing = [](const std::vector<std::string>& names) {
    return EngineError{ErrorKind::Format, "missing tensor (tried " + joined(names) + ")"};
  };
  const struct {
    const char* drop;  // the tensor left out of a one-layer model
    EngineError error;
  } cases[] = {
      {"model.layers.0.self_attn.q_proj.weight", missing(tensor_name_candidates(0, "self_attn.q_proj.weight"))},
      {"model.layers.0.self_attn.o_proj.weight", missing(tensor_name_candidates(0, "self_attn.o_proj.weight"))},
      {"model.layers.0.input_layernorm.weight", missing(tensor_name_candidates(0, "input_layernorm.weight"))},
      {"model.layers.0.post_attention_layernorm.weight",
       missing(tensor_name_candidates(0, "pre_feedforward_layernorm.weight"))},
      {"model.layers.0.mlp.up_proj.weight", missing(tensor_name_candidates(0, "mlp.up_proj.weight"))},
      {"model.embed_tokens.weight", missing(fixed_name_list(TOKEN_EMBEDDING_NAMES))},
      {"model.norm.weight", missing(fixed_name_list(FINAL_NORM_NAMES))},
  };
  const struct {
    const char* name;
    std::uint64_t rows, cols;
  } tensors[] = {
      {"model.layers.0.self_attn.q_proj.weight", 8, 8},    {"model.layers.0.self_attn.k_proj.weight", 4, 8},
      {"model.layers.0.self_attn.v_proj.weight", 4, 8},    {"model.layers.0.self_attn.o_proj.weight", 8, 8},
      {"model.layers.0.input_layernorm.weight", 1, 8},     {"model.layers.0.post_attention_layernorm.weight", 1, 8},
      {"model.layers.0.mlp.gate_proj.weight", 16, 8},      {"model.layers.0.mlp.up_proj.weight", 16, 8},
      {"model.layers.0.mlp.down_proj.weight", 8, 16},      {"model.embed_tokens.weight", 32, 8},
      {"model.norm.weight", 1, 8},
  };
  for (const auto& c : cases) {
    BundleWriter w;
    tiny::set_dims(w, 1);
    for (const auto& t : tensors) {
      if (std::string_view(t.name) != c.drop) matrix(w, t.name, t.rows, t.cols);
    }
    auto bound = tiny::bind_written(w);
    ASSERT_FALSE(bound.has_value()) << c.drop;
    EXPECT_EQ(bound.error(), c.error) << c.drop;
  }
  // The full text shows the kind prefix "format: " and the candidate order: GGUF first, then four
  // prefixed forms.
  EXPECT_EQ(missing(tensor_name_candidates(0, "self_attn.q_proj.weight")).text(),
            "format: missing tensor (tried blk.0.attn_q.weight, model.layers.0.self_attn.q_proj.weight, "
            "model.language_model.layers.0.self_attn.q_proj.weight, "
            "language_model.model.layers.0.self_attn.q_proj.weight, model.model.layers.0.self_attn.q_proj.weight)");

  // No layers: the model-level tensors are still required.
  BundleWriter none;
  // Zero layers: binding still fails, and the embedding is the first missing tensor reported.
  tiny::set_dims(none, 0);
  EXPECT_EQ(tiny::bind_written(none).error(), missing(fixed_name_list(TOKEN_EMBEDDING_NAMES)));
  tiny::model_tensors(none);
  auto empty = tiny::bind_written(none);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  // With the model-level tensors present, a layerless model binds with an empty layer list.
  EXPECT_TRUE(empty->layers.empty());
}

TEST(BindWeights, LayersWithoutKeyValueShareTheLatestProducers) {
  BundleWriter w;
  tiny::set_dims(w, 5);
  // The conv layer at index 2 has no keys or values and does not stop layers 3 and 4 from sharing
  // layer 0's.
  w.model_config().layer_types = std::vector<std::string>{"full_attention", "full_attention", "conv",
                                                          "full_attention", "full_attention"};
  tiny::attention_layer(w, 0);
  tiny::attention_layer(w, 1, {}, /*with_kv=*/false);
  tiny::layer_norms(w, 2);
  matrix(w, layer_name(2, "conv.in_proj.weight"), 24, 8);
  matrix(w, layer_name(2, "conv.out_proj.weight"), 8, 8);
  matrix(w, layer_name(2, "conv.conv.weight"), 8, 3);
  tiny::dense_ffn(w, 2);
  tiny::attention_layer(w, 3, {}, false);
  tiny::attention_layer(w, 4, {}, false);
  matrix(w, layer_name(4, "self_attn.v_proj.weight"), 4, 8);  // its own values, shared keys
  tiny::model_tensors(w);
  auto bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  const Attention& first = attention_of(*bound, 0);
  for (std::size_t i : {1, 3, 4}) {
    // Layers 1, 3 and 4 all hold layer 0's key array, the only producer before them.
    EXPECT_EQ(attention_of(*bound, i).k_proj->data, first.k_proj->data) << i;  // the same array
  }
  EXPECT_EQ(attention_of(*bound, 1).v_proj->data, first.v_proj->data);
  EXPECT_EQ(attention_of(*bound, 3).v_proj->data, first.v_proj->data);
  EXPECT_EQ(data(*attention_of(*bound, 4).v_proj), expected(w, layer_name(4, "self_attn.v_proj.weight")));
  // Layer 0 and its three consumers: four holders of one array.
  EXPECT_EQ(first.k_proj->data.use_count(), 4);

  BundleWriter none = tiny::attention_model(0);
  // Two layers are declared after a zero-layer model, so only the layer tensors below are added.
  tiny::set_dims(none, 2);
  tiny::attention_layer(none, 0, {}, false);
  tiny::attention_layer(none, 1);
  auto failed = tiny::bind_written(none);
  ASSERT_FALSE(failed.has_value());
  // Layer 0 has nothing earlier to share, so the missing-tensor error is wrapped in a sharing
  // message.
  EXPECT_EQ(failed.error(),
            (EngineError{ErrorKind::Format,
                         "missing k_proj for layer 0 and no prior KV to share (format: missing tensor (tried " +
                             joined(tensor_name_candidates(0, "self_attn.k_proj.weight")) + "))"}));

  // With keys supplied, the value projection is the next thing missing.
  matrix(none, layer_name(0, "self_attn.k_proj.weight"), 4, 8);
  failed = tiny::bind_written(none);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "missing v_proj for layer 0 and no prior KV to share (format: missing tensor (tried " +
                joined(tensor_name_candidates(0, "self_attn.v_proj.weight")) + "))");

  // A damaged key projection counts as absent when an earlier one can be shared.
  BundleWriter damaged = tiny::attention_model(2);
  tiny::codebook(damaged, layer_name(1, "self_attn.k_proj.weight"), 4, 8);
  // The damaged key tensor of layer 1 counts as absent, so layer 1 shares layer 0's keys instead
  // of failing.
  auto shared = tiny::bind_damaged(damaged, {layer_name(1, "self_attn.k_proj.weight")});
  ASSERT_TRUE(shared.has_value()) << shared.error().text();
  EXPECT_EQ(attention_of(*shared, 1).k_proj->data, attention_of(*shared, 0).k_proj->data);
}

TEST(BindWeights, KeyValueConsumerRange) {
  // num_kv_shared_layers N makes the last N layers consumers even though their own tensors are
  // written. With 4 layers, 2 gives layers 2 and 3, and 9 covers all four; 0 or unset gives none.
  const struct {
    std::optional<std::uint64_t> shared;
    std::vector<bool> consumer;
  } cases[] = {
      {2, {false, false, true, true}},
      {0, {false, false, false, false}},
      {std::nullopt, {false, false, false, false}},
      {9, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    BundleWriter w = tiny::attention_model(4);
    w.model_config().num_kv_shared_layers = c.shared;
    auto bound = tiny::bind_written(w);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    for (std::size_t i = 0; i < 4; ++i) {
      const Attention& a = attention_of(*bound, i);
      // A consumer holds neither projection, and every other layer holds its own.
      EXPECT_EQ(!a.k_proj.has_value(), c.consumer[i]) << i;
      EXPECT_EQ(!a.v_proj.has_value(), c.consumer[i]) << i;
      if (a.k_proj) {
        EXPECT_EQ(data(*a.k_proj), expected(w, layer_name(i, "self_attn.k_proj.weight")));
      }
    }
  }
}

TEST(BindWeights, QueryGateAndProjectionShapes) {
  // q_out is q_len / hidden and the output input width is o_len / hidden. 128/8 = 16 is twice 64/8
  // = 8, so the query is gated; 64 and 64 give equal widths, so it is not. 192/8 = 24 fits neither
  // rule.
  const struct {
    std::uint64_t hidden;
    std::uint64_t q_len, o_len;
    std::optional<bool> gated;  // none: the bind fails with `message`
    const char* message;
  } cases[] = {
      {8, 128, 64, true, ""},
      {8, 64, 64, false, ""},
      {8, 64, 128, std::nullopt, "attn output proj weight shape mismatch (wo_len=128 hidden=8 q_out=8)"},
      {8, 12, 64, std::nullopt, "attn q proj weight not divisible by hidden_size (len=12 hidden=8)"},
      {8, 64, 60, std::nullopt, "attn output proj weight not divisible by hidden_size (len=60 hidden=8)"},
      {8, 192, 64, std::nullopt, "attn output proj weight shape mismatch (wo_len=64 hidden=8 q_out=24)"},
      {0, 64, 64, std::nullopt, "attn q proj weight not divisible by hidden_size (len=64 hidden=0)"},
  };
  for (const auto& c : cases) {
    BundleWriter w = tiny::attention_model(1);
    w.model_config().hidden_size = c.hidden;
    matrix(w, layer_name(0, "self_attn.q_proj.weight"), 1, c.q_len);
    matrix(w, layer_name(0, "self_attn.o_proj.weight"), 1, c.o_len);
    auto bound = tiny::bind_written(w);
    if (c.gated) {
      ASSERT_TRUE(bound.has_value()) << bound.error().text();
      EXPECT_EQ(attention_of(*bound, 0).gated_query, *c.gated);
    } else {
      ASSERT_FALSE(bound.has_value()) << c.message;
      EXPECT_EQ(bound.error(), (EngineError{ErrorKind::ShapeMismatch, c.message}));
    }
  }
}

TEST(BindWeights, AttentionKindFromHeadWidthOrLayerType) {
  // The head width is q_dim over the two heads. Width 8 equal to global_head_dim means Full, and
  // width 4 equal to head_dim means Sliding, whatever the layer type says. Otherwise the layer
  // type decides, without regard to case, and Full is the default.
  const struct {
    std::optional<std::uint64_t> head_dim, global_head_dim;
    std::optional<std::vector<std::string>> types;
    std::uint64_t q_dim;
    AttentionKind kind;
  } cases[] = {
      {4, 8, std::vector<std::string>{"sliding_attention"}, 16, AttentionKind::Full},
      {4, 8, std::vector<std::string>{"full_attention"}, 8, AttentionKind::Sliding},
      {4, 8, std::vector<std::string>{"Sliding_Attention"}, 24, AttentionKind::Sliding},  // width 12: neither
      {4, std::nullopt, std::vector<std::string>{"sliding_attention"}, 16, AttentionKind::Sliding},
      {4, std::nullopt, std::vector<std::string>{"full_attention"}, 8, AttentionKind::Full},
      {4, std::nullopt, std::nullopt, 8, AttentionKind::Full},
      {4, 4, std::vector<std::string>{"sliding_attention"}, 8, AttentionKind::Sliding},  // equal: no rule
  };
  for (const auto& c : cases) {
    BundleWriter w = tiny::attention_model(1);
    w.model_config().head_dim = c.head_dim;
    w.model_config().global_head_dim = c.global_head_dim;
    w.model_config().layer_types = c.types;
    matrix(w, layer_name(0, "self_attn.q_proj.weight"), c.q_dim, 8);
    matrix(w, layer_name(0, "self_attn.o_proj.weight"), 8, c.q_dim);
    auto bound = tiny::bind_written(w);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    EXPECT_EQ(attention_of(*bound, 0).kind, c.kind) << c.q_dim;
  }
  EXPECT_EQ(attention_kind_text(AttentionKind::Sliding), "Sliding");
  EXPECT_EQ(attention_kind_text(AttentionKind::Full), "Full");
}

// Each expert's gate, up and down are written under three different naming schemes, so every
// scheme must resolve for each expert index.
void add_experts(BundleWriter& w, std::uint64_t layer, std::uint64_t experts) {
  for (std::uint64_t e = 0; e < experts; ++e) {
    matrix(w, layer_name(layer, fmt::format("block_sparse_moe.experts.{}.w1.weight", e)), 16, 8);
    matrix(w, fmt::format("blk.{}.ffn_up.{}.weight", layer, e), 16, 8);
    matrix(w, layer_name(layer, fmt::format("mlp.experts.{}.down_proj.weight", e)), 8, 16);
  }
}

TEST(BindWeights, MixtureOfExpertsLayers) {
  BundleWriter w;
  tiny::set_dims(w, 2);
  w.model_config().num_experts = 3;
  // Zero experts per token binds as top_k 1.
  w.model_config().num_experts_per_tok = 0;
  for (std::uint64_t i = 0; i < 2; ++i) {
    tiny::layer_norms(w, i);
    tiny::attention(w, i);
  }
  // A router for three experts of hidden 8 turns layer 0 into a mixture of experts.
  matrix(w, layer_name(0, "mlp.gate.weight"), 3, 8);
  add_experts(w, 0, 3);
  tiny::dense_ffn(w, 1);  // no router: this layer stays dense
  tiny::model_tensors(w);
  auto bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  const Moe& moe = std::get<Moe>(bound->layers[0].ffn);
  EXPECT_EQ(data(moe.router), expected(w, layer_name(0, "mlp.gate.weight")));
  ASSERT_EQ(moe.experts.size(), 3u);
  for (std::uint64_t e = 0; e < 3; ++e) {
    EXPECT_EQ(data(moe.experts[e].gate),
              expected(w, layer_name(0, fmt::format("block_sparse_moe.experts.{}.w1.weight", e))));
    EXPECT_EQ(data(moe.experts[e].up), expected(w, fmt::format("blk.0.ffn_up.{}.weight", e)));
    EXPECT_EQ(data(moe.experts[e].down), expected(w, layer_name(0, fmt::format("mlp.experts.{}.down_proj.weight", e))));
  }
  EXPECT_EQ(moe.top_k, 1u);
  EXPECT_FALSE(moe.sigmoid_routing);
  EXPECT_TRUE(std::holds_alternative<Dense>(bound->layers[1].ffn));

  w.model_config().num_experts_per_tok = 2;
  // With two experts per token and layer types given, the bound layer uses top_k 2 and sigmoid
  // routing.
  w.model_config().layer_types = std::vector<std::string>{"full_attention", "full_attention"};
  bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(std::get<Moe>(bound->layers[0].ffn).top_k, 2u);
  EXPECT_TRUE(std::get<Moe>(bound->layers[0].ffn).sigmoid_routing);

  // A damaged router also leaves the layer dense; it has its dense tensors here.
  BundleWriter damaged = w;
  tiny::codebook(damaged, layer_name(0, "mlp.gate.weight"), 3, 8);
  tiny::dense_ffn(damaged, 0);
  // The damaged router is treated as absent, so layer 0 binds from its dense tensors.
  bound = tiny::bind_damaged(damaged, {layer_name(0, "mlp.gate.weight")});
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_TRUE(std::holds_alternative<Dense>(bound->layers[0].ffn));

  BundleWriter wrong = w;
  // 2 x 8 = 16 values against the 3 * 8 = 24 the router needs.
  matrix(wrong, layer_name(0, "mlp.gate.weight"), 2, 8);
  EXPECT_EQ(tiny::bind_written(wrong).error(),
            (EngineError{ErrorKind::ShapeMismatch, "layer 0 MoE router len 16 != num_experts*hidden 3*8"}));

  BundleWriter short_of_experts;
  tiny::set_dims(short_of_experts, 1);
  short_of_experts.model_config().num_experts = 3;
  tiny::layer_norms(short_of_experts, 0);
  tiny::attention(short_of_experts, 0);
  // block_sparse_moe.gate.weight is accepted as the router name.
  matrix(short_of_experts, layer_name(0, "block_sparse_moe.gate.weight"), 3, 8);
  add_experts(short_of_experts, 0, 2);
  tiny::model_tensors(short_of_experts);
  // Only experts 0 and 1 are written, so the error lists the w1 candidates for expert 2.
  EXPECT_EQ(tiny::bind_written(short_of_experts).error(),
            (EngineError{ErrorKind::Format,
                         "missing tensor (tried " +
                             joined(expert_name_candidates(0, 2, "block_sparse_moe.experts.{}.w1.weight")) + ")"}));
}

TEST(BindWeights, LayerScalarTakesTheFirstFiniteValue) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> values;
    float scalar;
  } cases[] = {{{nan, 0.5f}, 0.5f}, {{inf}, 1.0f}, {{-inf, nan}, 1.0f}, {{2.0f, 3.0f}, 2.0f}, {{}, 1.0f}};
  for (const auto& c : cases) {
    BundleWriter w = tiny::attention_model(1);
    // Written under the GGUF-style name blk.0.layer_scalar.
    tiny::vector(w, "blk.0.layer_scalar", c.values);
    auto bound = tiny::bind_written(w);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    EXPECT_EQ(bound->layers[0].layer_scalar, c.scalar);
  }
}

TEST(BindWeights, ProjectorAndActionHeadAreOptional) {
  BundleWriter w = tiny::attention_model(1);
  matrix(w, "multi_modal_projector.weight", 4, 8);
  matrix(w, "policy.action_out.weight", 2, 8);
  auto bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(data(*bound->mm_projector), expected(w, "multi_modal_projector.weight"));
  EXPECT_EQ(data(*bound->action_head), expected(w, "policy.action_out.weight"));

  // A projector that fails to dequantize is simply absent, even with a later name present.
  tiny::codebook(w, "mm_projector.weight", 4, 8);
  bound = tiny::bind_damaged(w, {"mm_projector.weight"});
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  // The decode failure leaves the projector absent, although multi_modal_projector.weight is still
  // in the bundle.
  EXPECT_FALSE(bound->mm_projector.has_value());
  EXPECT_TRUE(bound->action_head.has_value());
}

TEST(BindWeights, DamagedRequiredTensorFailsWithItsOwnError) {
  BundleWriter w = tiny::attention_model(1);
  tiny::codebook(w, layer_name(0, "mlp.down_proj.weight"), 8, 16);
  auto bound = tiny::bind_damaged(w, {layer_name(0, "mlp.down_proj.weight")});
  ASSERT_FALSE(bound.has_value());
  // A required tensor that fails to decode reports its decode error as ShapeMismatch, not a Format
  // missing-tensor error.
  EXPECT_EQ(bound.error(), (EngineError{ErrorKind::ShapeMismatch, "packed data length 1 < required 64"}));
}

}  // namespace
}  // namespace vemo
