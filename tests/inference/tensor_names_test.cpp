/*
 * Tests the candidate tensor names that the lookup functions build from a layer index and a key,
 * always in a fixed order. Short forms come first, then the key under each of four layer prefixes,
 * then alternate spellings of the key under the same prefixes. Expert, altup and projection keys
 * carry a "{}" that is filled with an index. The tests pin exact strings at chosen positions and
 * the length of every list, so reordering or adding a candidate anywhere changes these
 * expectations.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/inference/tensor_names.hpp"

namespace vemo {
namespace {

using Names = std::vector<std::string>;

// Attention projections give 5 names: one short form plus the key under the four prefixes.
TEST(TensorNames, LayerListsShortFormsThenEveryPrefixPerSuffix) {
  EXPECT_EQ(tensor_name_candidates(3, "self_attn.q_proj.weight"),
            (Names{"blk.3.attn_q.weight", "model.layers.3.self_attn.q_proj.weight",
                   "model.language_model.layers.3.self_attn.q_proj.weight",
                   "language_model.model.layers.3.self_attn.q_proj.weight",
                   "model.model.layers.3.self_attn.q_proj.weight"}));
  EXPECT_EQ(tensor_name_candidates(12, "self_attn.q_proj.weight")[0], "blk.12.attn_q.weight");
  EXPECT_EQ(tensor_name_candidates(12, "self_attn.q_proj.weight")[1], "model.layers.12.self_attn.q_proj.weight");
  EXPECT_EQ(tensor_name_candidates(7, "self_attn.q_proj.weight")[0], "blk.7.attn_q.weight");

  // 13 = 1 short form + 3 spellings × 4 prefixes. Positions 1–4 hold the key itself, 5–8
  // post_attention_layernorm, and 9–12 ffn_norm, ending at the model.model prefix.
  const Names pre = tensor_name_candidates(0, "pre_feedforward_layernorm.weight");
  ASSERT_EQ(pre.size(), 13u);
  EXPECT_EQ(pre[0], "blk.0.ffn_norm.weight");
  EXPECT_EQ(pre[1], "model.layers.0.pre_feedforward_layernorm.weight");
  EXPECT_EQ(pre[5], "model.layers.0.post_attention_layernorm.weight");
  EXPECT_EQ(pre[9], "model.layers.0.ffn_norm.weight");
  EXPECT_EQ(pre[12], "model.model.layers.0.ffn_norm.weight");

  // The router has two short forms, so its 3 spellings × 4 prefixes start at position 2, and the
  // last prefix of feed_forward.gate lands at 13.
  const Names router = tensor_name_candidates(1, "block_sparse_moe.gate.weight");
  ASSERT_EQ(router.size(), 14u);
  EXPECT_EQ(router[0], "blk.1.ffn_gate_inp.weight");
  EXPECT_EQ(router[1], "blk.1.moe_gate.weight");
  EXPECT_EQ(router[2], "model.layers.1.block_sparse_moe.gate.weight");
  EXPECT_EQ(router[13], "model.model.layers.1.feed_forward.gate.weight");

  // 10 = 2 short forms + 2 × 4 prefixed forms. Position 6 is the first prefix with ".weight"
  // appended, after the four bare-key forms at 2–5.
  const Names scale = tensor_name_candidates(2, "altup.correct_output_scale");
  ASSERT_EQ(scale.size(), 10u);
  EXPECT_EQ(scale[1], "blk.2.altup_correct_scale.weight");
  EXPECT_EQ(scale[6], "model.layers.2.altup.correct_output_scale.weight");

  // prefixed_layer_names alone yields only the four prefixed forms, with no short form.
  EXPECT_EQ(prefixed_layer_names(4, "x"), (Names{"model.layers.4.x", "model.language_model.layers.4.x",
                                                 "language_model.model.layers.4.x", "model.model.layers.4.x"}));
}

TEST(TensorNames, ListLengthsOfEveryLayerKey) {
  const struct {
    LayerKey key;
    std::size_t names;
  } cases[] = {
      {"self_attn.q_proj.weight", 5},      {"self_attn.k_proj.weight", 5},
      {"self_attn.v_proj.weight", 5},      {"self_attn.o_proj.weight", 5},
      {"self_attn.q_norm.weight", 9},      {"self_attn.k_norm.weight", 9},
      {"self_attn.v_norm.weight", 9},      {"input_layernorm.weight", 9},
      {"pre_feedforward_layernorm.weight", 13}, {"post_attention_layernorm.weight", 5},
      {"post_feedforward_layernorm.weight", 5}, {"mlp.gate_proj.weight", 13},
      {"mlp.up_proj.weight", 13},          {"mlp.down_proj.weight", 13},
      {"block_sparse_moe.gate.weight", 14}, {"conv.in_proj.weight", 5},
      {"conv.conv.weight", 5},             {"conv.out_proj.weight", 5},
      {"layer_scalar", 5},                 {"per_layer_input_gate.weight", 5},
      {"per_layer_projection.weight", 5},  {"post_per_layer_input_norm.weight", 5},
      {"laurel.linear_left.weight", 5},    {"laurel.linear_right.weight", 5},
      {"laurel.post_laurel_norm.weight", 5}, {"altup.modality_router.weight", 5},
      {"altup.router_norm.weight", 5},     {"altup.prediction_coefs.weight", 5},
      {"altup.correction_coefs.weight", 5}, {"altup.correct_output_scale", 10},
  };
  for (const auto& c : cases) {
    const Names names = tensor_name_candidates(0, c.key);
    // A LayerKey is built from the literal and carries an index into LAYER_NAME_LISTS. Streaming
    // that table's key names the failing case.
    EXPECT_EQ(names.size(), c.names) << LAYER_NAME_LISTS[c.key.index].key;
    // The key always appears under the first prefix right after the short forms.
    EXPECT_NE(std::find(names.begin(), names.end(),
                        "model.layers.0." + std::string(LAYER_NAME_LISTS[c.key.index].key)),
              names.end());
  }
}

TEST(TensorNames, ExpertLinearAttentionAltUpAndModelForms) {
  // Layer 2 and expert 5 fill "{}". 17 = 1 short form + 16 prefixed forms. The gate_proj spelling
  // starts at position 5, right after the four w1 forms.
  const Names gate = expert_name_candidates(2, 5, "block_sparse_moe.experts.{}.w1.weight");
  ASSERT_EQ(gate.size(), 17u);
  EXPECT_EQ(gate[0], "blk.2.ffn_gate.5.weight");
  EXPECT_EQ(gate[1], "model.layers.2.block_sparse_moe.experts.5.w1.weight");
  EXPECT_EQ(gate[5], "model.layers.2.block_sparse_moe.experts.5.gate_proj.weight");
  EXPECT_EQ(gate[16], "model.model.layers.2.mlp.experts.5.w1.weight");
  EXPECT_EQ(expert_name_candidates(0, 1, "block_sparse_moe.experts.{}.w2.weight")[0], "blk.0.ffn_down.1.weight");
  EXPECT_EQ(expert_name_candidates(0, 1, "block_sparse_moe.experts.{}.w3.weight")[13],
            "model.layers.0.mlp.experts.1.w3.weight");

  // 18 names form two halves of 9: the plain name, then the _fp32_params name. Each half holds a
  // short form plus linear_attn and self_attn under the four prefixes.
  const Names a_log = linear_attn_list(0, "A_log");
  ASSERT_EQ(a_log.size(), 18u);
  EXPECT_EQ(a_log[0], "blk.0.linear_attn.A_log");
  EXPECT_EQ(a_log[1], "model.layers.0.linear_attn.A_log");
  EXPECT_EQ(a_log[5], "model.layers.0.self_attn.A_log");
  EXPECT_EQ(a_log[9], "blk.0.linear_attn._fp32_params.A_log");
  EXPECT_EQ(a_log[17], "model.model.layers.0.self_attn._fp32_params.A_log");
  EXPECT_EQ(linear_attn_list(3, "in_proj_qkvz.weight"), linear_attn_candidates(3, "in_proj_qkvz.weight"));
  // For "norm.weight", position 9, the second short form, holds out_norm rather than the
  // _fp32_params spelling.
  EXPECT_EQ(linear_attn_list(3, "norm.weight")[9], "blk.3.linear_attn.out_norm.weight");

  // Model-level forms are only these three: there is no model.model form.
  EXPECT_EQ(model_name_forms("x"), (Names{"model.language_model.x", "language_model.model.x", "model.x"}));
  EXPECT_EQ(altup_projection_candidates(0, "altup_projections.{}.weight"),
            (Names{"altup_proj.0.weight", "model.language_model.altup_projections.0.weight",
                   "language_model.model.altup_projections.0.weight", "model.altup_projections.0.weight"}));
  EXPECT_EQ(altup_projection_candidates(2, "altup_unembed_projections.{}.weight")[0], "altup_unembed.2.weight");

  // After the two direct head names, the output head falls back to the token embedding under four
  // prefixes.
  EXPECT_EQ(fixed_name_list(OUTPUT_HEAD_NAMES),
            (Names{"output.weight", "lm_head.weight", "model.language_model.embed_tokens.weight",
                   "language_model.model.embed_tokens.weight", "model.embed_tokens.weight",
                   "model.model.embed_tokens.weight"}));
  EXPECT_EQ(fixed_name_list(PLE_TABLE_NAMES)[0], "model.language_model.embed_tokens_per_layer.weight");
  EXPECT_EQ(fixed_name_list(PLE_PROJECTION_NAMES)[0], "model.per_layer_model_projection.weight");
}

}  // namespace
}  // namespace vemo
