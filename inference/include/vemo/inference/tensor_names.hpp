#pragma once

// Candidate names of every tensor the binder asks for, in order of preference: GGUF-style short
// names first, then the hierarchical names under each known nesting of the language model.
// The order is behaviour (it picks the winner when a bundle has several names, and it shows in
// "missing tensor (tried ...)").

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

inline constexpr std::array<std::string_view, 4> LAYER_PREFIXES = {
    "model.layers", "model.language_model.layers", "language_model.model.layers", "model.model.layers"};

inline constexpr std::array<std::string_view, 3> MODEL_NAME_FORMS = {
    "model.language_model.{}", "language_model.model.{}", "model.{}"};

// A per-layer list: its short forms ("{}" = layer), then each long suffix under every prefix.
struct LayerNameList {
  std::string_view key;                          // the first long suffix
  std::array<std::string_view, 2> short_forms;   // unused entries empty
  std::array<std::string_view, 2> more_suffixes;  // after the key; unused entries empty
};

inline constexpr std::array<LayerNameList, 30> LAYER_NAME_LISTS = {{
    {"self_attn.q_proj.weight", {"blk.{}.attn_q.weight"}, {}},
    {"self_attn.k_proj.weight", {"blk.{}.attn_k.weight"}, {}},
    {"self_attn.v_proj.weight", {"blk.{}.attn_v.weight"}, {}},
    {"self_attn.o_proj.weight", {"blk.{}.attn_output.weight"}, {}},
    {"self_attn.q_norm.weight", {"blk.{}.attn_q_norm.weight"}, {"self_attn.query_layernorm.weight"}},
    {"self_attn.k_norm.weight", {"blk.{}.attn_k_norm.weight"}, {"self_attn.key_layernorm.weight"}},
    {"self_attn.v_norm.weight", {"blk.{}.attn_v_norm.weight"}, {"self_attn.value_layernorm.weight"}},
    {"input_layernorm.weight", {"blk.{}.attn_norm.weight"}, {"operator_norm.weight"}},
    {"pre_feedforward_layernorm.weight", {"blk.{}.ffn_norm.weight"},
     {"post_attention_layernorm.weight", "ffn_norm.weight"}},
    {"post_attention_layernorm.weight", {"blk.{}.attn_post_norm.weight"}, {}},
    {"post_feedforward_layernorm.weight", {"blk.{}.ffn_post_norm.weight"}, {}},
    {"mlp.gate_proj.weight", {"blk.{}.ffn_gate.weight"}, {"mlp.w1.weight", "feed_forward.w1.weight"}},
    {"mlp.up_proj.weight", {"blk.{}.ffn_up.weight"}, {"mlp.w3.weight", "feed_forward.w3.weight"}},
    {"mlp.down_proj.weight", {"blk.{}.ffn_down.weight"}, {"mlp.w2.weight", "feed_forward.w2.weight"}},
    {"block_sparse_moe.gate.weight", {"blk.{}.ffn_gate_inp.weight", "blk.{}.moe_gate.weight"},
     {"mlp.gate.weight", "feed_forward.gate.weight"}},
    {"conv.in_proj.weight", {"blk.{}.conv_in.weight"}, {}},
    {"conv.conv.weight", {"blk.{}.conv_kernel.weight"}, {}},
    {"conv.out_proj.weight", {"blk.{}.conv_out.weight"}, {}},
    {"layer_scalar", {"blk.{}.layer_scalar"}, {}},
    {"per_layer_input_gate.weight", {"blk.{}.ple_gate.weight"}, {}},
    {"per_layer_projection.weight", {"blk.{}.ple_proj.weight"}, {}},
    {"post_per_layer_input_norm.weight", {"blk.{}.ple_post_norm.weight"}, {}},
    {"laurel.linear_left.weight", {"blk.{}.laurel_left.weight"}, {}},
    {"laurel.linear_right.weight", {"blk.{}.laurel_right.weight"}, {}},
    {"laurel.post_laurel_norm.weight", {"blk.{}.laurel_norm.weight"}, {}},
    {"altup.modality_router.weight", {"blk.{}.altup_router.weight"}, {}},
    {"altup.router_norm.weight", {"blk.{}.altup_router_norm.weight"}, {}},
    {"altup.prediction_coefs.weight", {"blk.{}.altup_pred.weight"}, {}},
    {"altup.correction_coefs.weight", {"blk.{}.altup_corr.weight"}, {}},
    {"altup.correct_output_scale",
     {"blk.{}.altup_correct_scale", "blk.{}.altup_correct_scale.weight"},
     {"altup.correct_output_scale.weight"}},
}};

// An expert list: the short form ("{}" = layer, then expert), then each long template (its "{}"
// = expert) as a suffix under every prefix.
struct ExpertNameList {
  std::string_view short_form;
  std::array<std::string_view, 4> long_templates;  // the first is the key
};

inline constexpr std::array<ExpertNameList, 3> EXPERT_NAME_LISTS = {{
    {"blk.{}.ffn_gate.{}.weight",
     {"block_sparse_moe.experts.{}.w1.weight", "block_sparse_moe.experts.{}.gate_proj.weight",
      "mlp.experts.{}.gate_proj.weight", "mlp.experts.{}.w1.weight"}},
    {"blk.{}.ffn_up.{}.weight",
     {"block_sparse_moe.experts.{}.w3.weight", "block_sparse_moe.experts.{}.up_proj.weight",
      "mlp.experts.{}.up_proj.weight", "mlp.experts.{}.w3.weight"}},
    {"blk.{}.ffn_down.{}.weight",
     {"block_sparse_moe.experts.{}.w2.weight", "block_sparse_moe.experts.{}.down_proj.weight",
      "mlp.experts.{}.down_proj.weight", "mlp.experts.{}.w2.weight"}},
}};

// A model-level AltUp list: the short form, then the model-level forms of the key ("{}" = k).
struct AltUpNameList {
  std::string_view key;
  std::string_view short_form;
};

inline constexpr std::array<AltUpNameList, 2> ALTUP_NAME_LISTS = {{
    {"altup_projections.{}.weight", "altup_proj.{}.weight"},
    {"altup_unembed_projections.{}.weight", "altup_unembed.{}.weight"},
}};

// Linear-attention lists: the candidates of the first name, then (doubled lists) of the second.
struct LinearAttnNameList {
  std::string_view key;
  std::string_view second;  // empty for a single list
};

inline constexpr std::array<LinearAttnNameList, 11> LINEAR_ATTN_NAME_LISTS = {{
    {"in_proj_qkvz.weight", ""},
    {"in_proj_qkv.weight", ""},
    {"in_proj_z.weight", ""},
    {"in_proj_ba.weight", ""},
    {"in_proj_b.weight", ""},
    {"in_proj_a.weight", ""},
    {"conv1d.weight", ""},
    {"out_proj.weight", ""},
    {"A_log", "_fp32_params.A_log"},
    {"dt_bias", "_fp32_params.dt_bias"},
    {"norm.weight", "out_norm.weight"},
}};

// Fixed model-level lists.
inline constexpr std::array<std::string_view, 5> TOKEN_EMBEDDING_NAMES = {
    "token_embd.weight", "model.language_model.embed_tokens.weight", "language_model.model.embed_tokens.weight",
    "model.embed_tokens.weight", "model.model.embed_tokens.weight"};
inline constexpr std::array<std::string_view, 6> OUTPUT_HEAD_NAMES = {
    "output.weight",
    "lm_head.weight",
    "model.language_model.embed_tokens.weight",
    "language_model.model.embed_tokens.weight",
    "model.embed_tokens.weight",
    "model.model.embed_tokens.weight"};
inline constexpr std::array<std::string_view, 5> FINAL_NORM_NAMES = {
    "output_norm.weight", "model.norm.weight", "model.language_model.norm.weight",
    "language_model.model.norm.weight", "model.model.norm.weight"};
inline constexpr std::array<std::string_view, 8> MM_PROJECTOR_NAMES = {
    "mm_projector.weight",        "vision_projector.weight",          "multi_modal_projector.linear.weight",
    "multi_modal_projector.weight", "model.visual.merger.mlp.0.weight", "visual.merger.mlp.0.weight",
    "model.mm_projector.weight",  "vision_tower.projector.weight"};
inline constexpr std::array<std::string_view, 5> ACTION_HEAD_NAMES = {
    "action_head.weight", "action_out.weight", "model.action_head.weight", "model.action_out_proj.weight",
    "policy.action_out.weight"};
inline constexpr std::array<std::string_view, 3> PLE_TABLE_NAMES = {
    "model.language_model.embed_tokens_per_layer.weight", "language_model.model.embed_tokens_per_layer.weight",
    "model.embed_tokens_per_layer.weight"};
inline constexpr std::array<std::string_view, 3> PLE_PROJECTION_NAMES = {
    "model.per_layer_model_projection.weight", "model.language_model.per_layer_model_projection.weight",
    "language_model.model.per_layer_model_projection.weight"};
inline constexpr std::array<std::string_view, 3> PLE_PROJECTION_NORM_NAMES = {
    "model.per_layer_projection_norm.weight", "model.language_model.per_layer_projection_norm.weight",
    "language_model.model.per_layer_projection_norm.weight"};

namespace names_detail {
// Not constexpr: reaching it while a key is checked stops the build.
void no_list_has_this_key();

template <class List, std::size_t N>
consteval std::size_t index_of(const std::array<List, N>& lists, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (lists[i].key == key) return i;
  }
  no_list_has_this_key();
  return N;
}
}  // namespace names_detail

// Keys of the lists above, checked when the program is compiled: call sites read
// `tensor_name_candidates(i, "self_attn.q_proj.weight")` and an unknown key does not build.
struct LayerKey {
  consteval LayerKey(const char* key) : index(names_detail::index_of(LAYER_NAME_LISTS, key)) {}
  std::size_t index;
};

struct ExpertKey {
  consteval ExpertKey(const char* key) : index(find(key)) {}
  std::size_t index;

 private:
  static consteval std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < EXPERT_NAME_LISTS.size(); ++i) {
      if (EXPERT_NAME_LISTS[i].long_templates[0] == key) return i;
    }
    names_detail::no_list_has_this_key();
    return EXPERT_NAME_LISTS.size();
  }
};

struct AltUpKey {
  consteval AltUpKey(const char* key) : index(names_detail::index_of(ALTUP_NAME_LISTS, key)) {}
  std::size_t index;
};

struct LinearAttnKey {
  consteval LinearAttnKey(const char* key) : index(names_detail::index_of(LINEAR_ATTN_NAME_LISTS, key)) {}
  std::size_t index;
};

// "{prefix}.{layer}.{suffix}" for each of LAYER_PREFIXES.
std::vector<std::string> prefixed_layer_names(std::uint64_t layer, std::string_view suffix);

std::vector<std::string> tensor_name_candidates(std::uint64_t layer, LayerKey key);

std::vector<std::string> expert_name_candidates(std::uint64_t layer, std::uint64_t expert, ExpertKey key);

// "blk.{layer}.linear_attn.{name}", then the prefixed "linear_attn." and "self_attn." names.
std::vector<std::string> linear_attn_candidates(std::uint64_t layer, std::string_view name);

std::vector<std::string> linear_attn_list(std::uint64_t layer, LinearAttnKey key);

// The three model-level forms of a name.
std::vector<std::string> model_name_forms(std::string_view name);

std::vector<std::string> altup_projection_candidates(std::uint64_t k, AltUpKey key);

std::vector<std::string> fixed_name_list(std::span<const std::string_view> names);

}  // namespace vemo
