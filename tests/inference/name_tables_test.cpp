// The registry rows and every tensor-name candidate list, compared whole against tables written
// out here by hand: a typo in an alias, a tag or a candidate name changes which model or which
// tensor is found, and nothing else would notice it.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vemo/inference/family.hpp"
#include "vemo/inference/tensor_names.hpp"

namespace vemo {
namespace {

using Names = std::vector<std::string>;

// The expected registry, in stored order. model_class is written as a plain int, so a renumbered
// enum value shows up as well as a changed row.
TEST(RegistryTable, EveryRowInStoredOrder) {
  const struct {
    std::string_view alias, repo_id;
    int model_class, aux_tag;
  } rows[] = {
      {"qwen/qwen3-0.6b", "Qwen/Qwen3-0.6B", 0, 1},
      {"qwen/qwen3-1.7b", "Qwen/Qwen3-1.7B", 0, 1},
      {"qwen/qwen3.5-0.8b", "Qwen/Qwen3.5-0.8B", 0, 1},
      {"qwen/qwen3.5-2b", "Qwen/Qwen3.5-2B", 0, 1},
      {"gemma/gemma-3-270m-it", "google/gemma-3-270m-it", 0, 1},
      {"gemma/gemma-3-1b-it", "google/gemma-3-1b-it", 0, 1},
      {"gemma/gemma-3n-e2b-it", "google/gemma-3n-E2B-it", 2, 2},
      {"gemma/gemma-3n-e4b-it", "google/gemma-3n-E4B-it", 2, 2},
      {"gemma/gemma-4-e2b-it", "google/gemma-4-E2B-it", 2, 0},
      {"gemma/gemma-4-e4b-it", "google/gemma-4-E4B-it", 2, 2},
      {"lfm/lfm2-350m", "LiquidAI/LFM2-350M", 0, 1},
      {"lfm/lfm2-700m", "LiquidAI/LFM2-700M", 0, 1},
      {"lfm/lfm2-1.2b", "LiquidAI/LFM2-1.2B", 0, 1},
      {"lfm/lfm2-2.6b", "LiquidAI/LFM2-2.6B", 0, 1},
      {"lfm/lfm2-8b-a1b", "LiquidAI/LFM2-8B-A1B", 1, 1},
      {"lfm/lfm2-vl-450m", "LiquidAI/LFM2-VL-450M", 2, 2},
      {"lfm/lfm2.5-350m", "LiquidAI/LFM2.5-350M", 0, 1},
      {"lfm/lfm2.5-1.2b-instruct", "LiquidAI/LFM2.5-1.2B-Instruct", 0, 1},
      {"lfm/lfm2.5-1.2b-thinking", "LiquidAI/LFM2.5-1.2B-Thinking", 0, 1},
      {"lfm/lfm2.5-2.6b", "LiquidAI/LFM2.5-2.6B", 0, 1},
      {"lfm/lfm2.5-vl-1.6b", "LiquidAI/LFM2.5-VL-1.6B", 2, 2},
      {"nanbeige/nanbeige4.2-3b", "Nanbeige/Nanbeige4.2-3B", 0, 1},
      {"bonsai/bonsai-27b", "prism-ml/Bonsai-27B-unpacked", 0, 1},
      {"inkling/inkling-small", "thinkingmachines/Inkling-Small", 1, 1},
      {"openvla/openvla-7b", "openvla/openvla-7b", 3, 2},
      {"openpi/openpi-pi0-3b", "lerobot/pi0_base", 3, 2},
      {"openpi/openpi-pi0.5-3b", "lerobot/pi05_base", 3, 2},
      {"lingbot/lingbot-vla-v2-6b", "robbyant/lingbot-vla-v2-6b", 3, 2},
  };
  // ASSERT stops the test here, so the loop below never indexes MODEL_REGISTRY past its end when
  // the sizes differ.
  ASSERT_EQ(MODEL_REGISTRY.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const FamilyEntry& got = MODEL_REGISTRY[i];
    // Messages count rows from 1.
    EXPECT_EQ(got.alias, rows[i].alias) << "row " << i + 1;
    EXPECT_EQ(got.repo_id, rows[i].repo_id) << "row " << i + 1;
    EXPECT_EQ(static_cast<int>(got.model_class), rows[i].model_class) << "row " << i + 1;
    EXPECT_EQ(got.aux_tag, rows[i].aux_tag) << "row " << i + 1;
    // The loader finds each row by its alias, and the folder name of its short name finds it too.
    EXPECT_EQ(find_family(rows[i].alias), &got) << rows[i].alias;
    // The short name is everything after the first slash, so lfm/lfm2-350m gives lfm2-350m. Put in
    // a path as /models/lfm2-350m_q4, it must resolve back to the full alias, with the directory
    // and the _q4 suffix ignored.
    const std::string_view short_name = rows[i].alias.substr(rows[i].alias.find('/') + 1);
    EXPECT_EQ(resolve_model_alias(fmt::format("/models/{}_q4", short_name)), rows[i].alias);
  }
  // The default family id is pinned here alongside the rows.
  EXPECT_EQ(DEFAULT_MODEL_ID, "gemma/gemma-4-e2b-it");
}

// The four layer prefixes in their order; the names of one suffix under each.
Names under_prefixes(std::uint64_t layer, std::string_view suffix) {
  Names names;
  for (std::string_view prefix :
       {"model.layers", "model.language_model.layers", "language_model.model.layers", "model.model.layers"}) {
    names.push_back(fmt::format("{}.{}.{}", prefix, layer, suffix));
  }
  return names;
}

void append(Names& to, const Names& more) { to.insert(to.end(), more.begin(), more.end()); }

// Each row holds the key, its text, short templates with the layer in {}, and extra suffixes whose
// long forms follow those of the key.
TEST(CandidateNameTables, EveryPerLayerList) {
  const struct {
    LayerKey key;
    std::string_view key_text;
    std::vector<std::string_view> short_forms;
    std::vector<std::string_view> more_suffixes;
  } lists[] = {
      {"self_attn.q_proj.weight", "self_attn.q_proj.weight", {"blk.{}.attn_q.weight"}, {}},
      {"self_attn.k_proj.weight", "self_attn.k_proj.weight", {"blk.{}.attn_k.weight"}, {}},
      {"self_attn.v_proj.weight", "self_attn.v_proj.weight", {"blk.{}.attn_v.weight"}, {}},
      {"self_attn.o_proj.weight", "self_attn.o_proj.weight", {"blk.{}.attn_output.weight"}, {}},
      {"self_attn.q_norm.weight", "self_attn.q_norm.weight", {"blk.{}.attn_q_norm.weight"},
       {"self_attn.query_layernorm.weight"}},
      {"self_attn.k_norm.weight", "self_attn.k_norm.weight", {"blk.{}.attn_k_norm.weight"},
       {"self_attn.key_layernorm.weight"}},
      {"self_attn.v_norm.weight", "self_attn.v_norm.weight", {"blk.{}.attn_v_norm.weight"},
       {"self_attn.value_layernorm.weight"}},
      {"input_layernorm.weight", "input_layernorm.weight", {"blk.{}.attn_norm.weight"}, {"operator_norm.weight"}},
      {"pre_feedforward_layernorm.weight", "pre_feedforward_layernorm.weight", {"blk.{}.ffn_norm.weight"},
       {"post_attention_layernorm.weight", "ffn_norm.weight"}},
      {"post_attention_layernorm.weight", "post_attention_layernorm.weight", {"blk.{}.attn_post_norm.weight"}, {}},
      {"post_feedforward_layernorm.weight", "post_feedforward_layernorm.weight", {"blk.{}.ffn_post_norm.weight"}, {}},
      {"mlp.gate_proj.weight", "mlp.gate_proj.weight", {"blk.{}.ffn_gate.weight"},
       {"mlp.w1.weight", "feed_forward.w1.weight"}},
      {"mlp.up_proj.weight", "mlp.up_proj.weight", {"blk.{}.ffn_up.weight"},
       {"mlp.w3.weight", "feed_forward.w3.weight"}},
      {"mlp.down_proj.weight", "mlp.down_proj.weight", {"blk.{}.ffn_down.weight"},
       {"mlp.w2.weight", "feed_forward.w2.weight"}},
      {"block_sparse_moe.gate.weight", "block_sparse_moe.gate.weight",
       {"blk.{}.ffn_gate_inp.weight", "blk.{}.moe_gate.weight"}, {"mlp.gate.weight", "feed_forward.gate.weight"}},
      {"conv.in_proj.weight", "conv.in_proj.weight", {"blk.{}.conv_in.weight"}, {}},
      {"conv.conv.weight", "conv.conv.weight", {"blk.{}.conv_kernel.weight"}, {}},
      {"conv.out_proj.weight", "conv.out_proj.weight", {"blk.{}.conv_out.weight"}, {}},
      {"layer_scalar", "layer_scalar", {"blk.{}.layer_scalar"}, {}},
      {"per_layer_input_gate.weight", "per_layer_input_gate.weight", {"blk.{}.ple_gate.weight"}, {}},
      {"per_layer_projection.weight", "per_layer_projection.weight", {"blk.{}.ple_proj.weight"}, {}},
      {"post_per_layer_input_norm.weight", "post_per_layer_input_norm.weight", {"blk.{}.ple_post_norm.weight"}, {}},
      {"laurel.linear_left.weight", "laurel.linear_left.weight", {"blk.{}.laurel_left.weight"}, {}},
      {"laurel.linear_right.weight", "laurel.linear_right.weight", {"blk.{}.laurel_right.weight"}, {}},
      {"laurel.post_laurel_norm.weight", "laurel.post_laurel_norm.weight", {"blk.{}.laurel_norm.weight"}, {}},
      {"altup.modality_router.weight", "altup.modality_router.weight", {"blk.{}.altup_router.weight"}, {}},
      {"altup.router_norm.weight", "altup.router_norm.weight", {"blk.{}.altup_router_norm.weight"}, {}},
      {"altup.prediction_coefs.weight", "altup.prediction_coefs.weight", {"blk.{}.altup_pred.weight"}, {}},
      {"altup.correction_coefs.weight", "altup.correction_coefs.weight", {"blk.{}.altup_corr.weight"}, {}},
      {"altup.correct_output_scale", "altup.correct_output_scale",
       {"blk.{}.altup_correct_scale", "blk.{}.altup_correct_scale.weight"}, {"altup.correct_output_scale.weight"}},
  };
  // This is EXPECT rather than ASSERT, so a count mismatch is reported while each row listed here
  // is still checked.
  EXPECT_EQ(std::size(lists), LAYER_NAME_LISTS.size()) << "a list without a row here";
  for (const auto& list : lists) {
    // Layers 0 and 13 check both one-digit and two-digit numbers inside the names.
    for (std::uint64_t layer : {0u, 13u}) {
      Names want;
      // The expected order is every short form, then the key under the four prefixes, then each
      // extra suffix under the four prefixes. For input_layernorm.weight at layer 13 that gives
      // blk.13.attn_norm.weight, then four names ending in input_layernorm.weight, then four
      // ending in operator_norm.weight: nine names in all.
      for (std::string_view form : list.short_forms) want.push_back(fmt::format(fmt::runtime(form), layer));
      append(want, under_prefixes(layer, list.key_text));
      for (std::string_view suffix : list.more_suffixes) append(want, under_prefixes(layer, suffix));
      EXPECT_EQ(tensor_name_candidates(layer, list.key), want) << list.key_text << " of layer " << layer;
    }
  }
}

// Expert lists take a layer and an expert number. Using 2 and 11 keeps the two apart, so swapped
// arguments would change the names.
TEST(CandidateNameTables, EveryExpertLinearAttentionAndAltUpList) {
  const struct {
    ExpertKey key;
    std::string_view short_form;
    std::vector<std::string_view> long_templates;
  } experts[] = {
      {"block_sparse_moe.experts.{}.w1.weight", "blk.{}.ffn_gate.{}.weight",
       {"block_sparse_moe.experts.{}.w1.weight", "block_sparse_moe.experts.{}.gate_proj.weight",
        "mlp.experts.{}.gate_proj.weight", "mlp.experts.{}.w1.weight"}},
      {"block_sparse_moe.experts.{}.w3.weight", "blk.{}.ffn_up.{}.weight",
       {"block_sparse_moe.experts.{}.w3.weight", "block_sparse_moe.experts.{}.up_proj.weight",
        "mlp.experts.{}.up_proj.weight", "mlp.experts.{}.w3.weight"}},
      {"block_sparse_moe.experts.{}.w2.weight", "blk.{}.ffn_down.{}.weight",
       {"block_sparse_moe.experts.{}.w2.weight", "block_sparse_moe.experts.{}.down_proj.weight",
        "mlp.experts.{}.down_proj.weight", "mlp.experts.{}.w2.weight"}},
  };
  for (const auto& list : experts) {
    // The short form gets the layer and then the expert, as in blk.2.ffn_gate.11.weight. Each long
    // template gets the expert number and is put under the four prefixes with layer 2, giving 1 +
    // 4 × 4 = 17 names.
    Names want{fmt::format(fmt::runtime(list.short_form), 2, 11)};
    for (std::string_view form : list.long_templates) append(want, under_prefixes(2, fmt::format(fmt::runtime(form), 11)));
    EXPECT_EQ(expert_name_candidates(2, 11, list.key), want) << list.short_form;
  }

  // For each spelling there is the short blk form, then four prefixes under linear_attn, then four
  // under self_attn. That is 9 names per spelling, so A_log, with two spellings, has 18.
  const struct {
    LinearAttnKey key;
    std::vector<std::string_view> names;
  } linear[] = {
      {"in_proj_qkvz.weight", {"in_proj_qkvz.weight"}},
      {"in_proj_qkv.weight", {"in_proj_qkv.weight"}},
      {"in_proj_z.weight", {"in_proj_z.weight"}},
      {"in_proj_ba.weight", {"in_proj_ba.weight"}},
      {"in_proj_b.weight", {"in_proj_b.weight"}},
      {"in_proj_a.weight", {"in_proj_a.weight"}},
      {"conv1d.weight", {"conv1d.weight"}},
      {"out_proj.weight", {"out_proj.weight"}},
      {"A_log", {"A_log", "_fp32_params.A_log"}},
      {"dt_bias", {"dt_bias", "_fp32_params.dt_bias"}},
      {"norm.weight", {"norm.weight", "out_norm.weight"}},
  };
  // Every linear-attention key must have a row here, or the size check fails.
  EXPECT_EQ(std::size(linear), LINEAR_ATTN_NAME_LISTS.size());
  for (const auto& list : linear) {
    Names want;
    for (std::string_view name : list.names) {
      want.push_back(fmt::format("blk.4.linear_attn.{}", name));
      append(want, under_prefixes(4, fmt::format("linear_attn.{}", name)));
      append(want, under_prefixes(4, fmt::format("self_attn.{}", name)));
    }
    EXPECT_EQ(linear_attn_list(4, list.key), want) << list.names[0];
  }

  // Projection lists have a short form followed by only three long forms. Their order runs from
  // model.language_model to plain model., unlike the four-prefix order of the layer names.
  EXPECT_EQ(altup_projection_candidates(1, "altup_projections.{}.weight"),
            (Names{"altup_proj.1.weight", "model.language_model.altup_projections.1.weight",
                   "language_model.model.altup_projections.1.weight", "model.altup_projections.1.weight"}));
  EXPECT_EQ(altup_projection_candidates(2, "altup_unembed_projections.{}.weight"),
            (Names{"altup_unembed.2.weight", "model.language_model.altup_unembed_projections.2.weight",
                   "language_model.model.altup_unembed_projections.2.weight",
                   "model.altup_unembed_projections.2.weight"}));
}

// Model-level lists are compared whole. The output head list repeats the embedding names after its
// own two, which lets a head be found under the embedding's name.
TEST(CandidateNameTables, EveryFixedModelLevelList) {
  const struct {
    std::string_view tensor;
    Names got;
    Names want;
  } lists[] = {
      {"token embedding", fixed_name_list(TOKEN_EMBEDDING_NAMES),
       {"token_embd.weight", "model.language_model.embed_tokens.weight", "language_model.model.embed_tokens.weight",
        "model.embed_tokens.weight", "model.model.embed_tokens.weight"}},
      {"output head", fixed_name_list(OUTPUT_HEAD_NAMES),
       {"output.weight", "lm_head.weight", "model.language_model.embed_tokens.weight",
        "language_model.model.embed_tokens.weight", "model.embed_tokens.weight", "model.model.embed_tokens.weight"}},
      {"final norm", fixed_name_list(FINAL_NORM_NAMES),
       {"output_norm.weight", "model.norm.weight", "model.language_model.norm.weight",
        "language_model.model.norm.weight", "model.model.norm.weight"}},
      {"multimodal projector", fixed_name_list(MM_PROJECTOR_NAMES),
       {"mm_projector.weight", "vision_projector.weight", "multi_modal_projector.linear.weight",
        "multi_modal_projector.weight", "model.visual.merger.mlp.0.weight", "visual.merger.mlp.0.weight",
        "model.mm_projector.weight", "vision_tower.projector.weight"}},
      {"action head", fixed_name_list(ACTION_HEAD_NAMES),
       {"action_head.weight", "action_out.weight", "model.action_head.weight", "model.action_out_proj.weight",
        "policy.action_out.weight"}},
      {"per-layer embedding table", fixed_name_list(PLE_TABLE_NAMES),
       {"model.language_model.embed_tokens_per_layer.weight", "language_model.model.embed_tokens_per_layer.weight",
        "model.embed_tokens_per_layer.weight"}},
      {"per-layer model projection", fixed_name_list(PLE_PROJECTION_NAMES),
       {"model.per_layer_model_projection.weight", "model.language_model.per_layer_model_projection.weight",
        "language_model.model.per_layer_model_projection.weight"}},
      {"per-layer projection norm", fixed_name_list(PLE_PROJECTION_NORM_NAMES),
       {"model.per_layer_projection_norm.weight", "model.language_model.per_layer_projection_norm.weight",
        "language_model.model.per_layer_projection_norm.weight"}},
  };
  for (const auto& list : lists) EXPECT_EQ(list.got, list.want) << list.tensor;
  // model_name_forms puts one name under the three model-level prefixes, in the same order as the
  // per-layer embedding table list.
  EXPECT_EQ(model_name_forms("w"), (Names{"model.language_model.w", "language_model.model.w", "model.w"}));
}

// A base within half a unit of 10000 means "not set" on Qwen models; exactly half a unit away
// is a real setting and stays.
TEST(RopeBase, HalfAUnitFromTenThousandIsKept) {
  // Each family is tried exactly half a unit above and below 10000, where the base is kept, and
  // just inside half a unit, where the family default replaces it. The spacing of floats near
  // 10000 is 2^-10, about 0.001, so 10000.499f and 9999.501f do stay inside.
  const struct {
    std::string_view family;
    float theta, want;
  } cases[] = {
      {"qwen/qwen3-0.6b", 10000.5f, 10000.5f},      {"qwen/qwen3-0.6b", 9999.5f, 9999.5f},
      {"qwen/qwen3.5-2b", 10000.5f, 10000.5f},      {"qwen/qwen3.5-2b", 9999.5f, 9999.5f},
      {"qwen/qwen3-0.6b", 10000.499f, 1000000.0f},  {"qwen/qwen3.5-2b", 9999.501f, 10000000.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_rope_theta(c.family, c.theta), c.want) << c.family << " " << c.theta;
  }
}

}  // namespace
}  // namespace vemo
