/*
 * Binds the named tensors of a Bundle into ModelWeights, one decoder layer at a time and then the
 * model-level pieces. bind_weights walks the layers in index order, and bind_layer fills each one
 * in a fixed order: the norms, the token mixer (short convolution, gated delta net or attention),
 * then a dense or mixture-of-experts feed-forward block, then the per-layer extras and the scalar.
 * A KvTrackers value lives across the whole loop, so an attention layer without its own key or
 * value projection reuses the latest one an earlier layer bound. After the layers come the
 * embedding, a tied or separate output head, the per-layer-input and AltUp blocks, the final norm
 * and the optional projector and action heads. The check functions are separate validations that
 * callers run on finished weights.
 */
#include <cmath>

#include "bind_steps.hpp"
#include "vemo/inference/family.hpp"
#include "vemo/inference/tensor_names.hpp"
#include "vemo/inference/reconstruct.hpp"

namespace vemo {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The latest key and value projections, shared by later layers that lack their own.
struct KvTrackers {
  std::optional<LinearWeight> last_k;
  std::optional<LinearWeight> last_v;
};

// post_attn_norm is fetched only in the four-norm layout, while post_ffn_norm is looked up on its
// own for every layer, so either can be present without the other.
struct LayerNorms {
  std::vector<float> input_norm;
  std::vector<float> pre_ffn_norm;
  std::optional<std::vector<float>> post_attn_norm;
  std::optional<std::vector<float>> post_ffn_norm;
};

Result<LayerNorms> bind_layer_norms(const Bundle& bundle, std::uint64_t i) {
  LayerNorms norms;
  // The input norm is required, and a layer without it fails at once.
  auto input = first_tensor_f32(bundle, tensor_name_candidates(i, "input_layernorm.weight"));
  if (!input) return fail(std::move(input.error()));
  norms.input_norm = std::move(*input);
  // A layer-prefixed pre-feed-forward norm marks the four-norm layout; without it the tensor
  // named post_attention_layernorm is the norm before the feed-forward block.
  std::optional<std::vector<float>> probe =
      fetch_vector(bundle, prefixed_layer_names(i, "pre_feedforward_layernorm.weight"));
  if (probe) norms.post_attn_norm = fetch_vector(bundle, tensor_name_candidates(i, "post_attention_layernorm.weight"));
  norms.post_ffn_norm = fetch_vector(bundle, tensor_name_candidates(i, "post_feedforward_layernorm.weight"));
  if (probe) {
    norms.pre_ffn_norm = std::move(*probe);
  } else {
    // Without the prefixed probe, the pre-feed-forward norm is mandatory, and its fetch error
    // fails the layer.
    auto pre = first_tensor_f32(bundle, tensor_name_candidates(i, "pre_feedforward_layernorm.weight"));
    if (!pre) return fail(std::move(pre.error()));
    norms.pre_ffn_norm = std::move(*pre);
  }
  return norms;
}

// This layer's own projection, else the tracker's; the fetch error when there is neither.
Result<LinearWeight> own_or_shared(const Bundle& bundle, const std::vector<std::string>& candidates,
                                   std::optional<LinearWeight>& tracker) {
  // A projection that is found replaces the tracker, so later layers share the most recent one.
  // For example, if layers 0 and 1 have k_proj and layer 2 does not, layer 2 gets layer 1's copy.
  // If layer 0 lacks it, the tracker is still empty and the fetch error comes back.
  auto fetched = fetch_linear(bundle, candidates);
  if (fetched) {
    tracker = *fetched;
    return fetched;
  }
  if (tracker) return *tracker;
  return fetched;
}

// The rule uses per-head width only when head_dim_rule holds, which means both head sizes are
// present, positive and different, so the dereferences below are valid. With 8 heads, a q_dim of
// 4096 gives width 512, which is Full if global_head_dim is 512. A q_dim of 2048 gives 256, which
// is Sliding if head_dim is 256. Otherwise the layer type string decides.
AttentionKind attention_kind(const LayerPlan& plan, const ModelConfig& c, std::uint64_t q_dim,
                             std::string_view type) {
  if (plan.heads > 0 && plan.head_dim_rule && q_dim % plan.heads == 0) {
    const std::uint64_t width = q_dim / plan.heads;
    if (width == *c.global_head_dim) return AttentionKind::Full;
    if (width == *c.head_dim) return AttentionKind::Sliding;
  }
  return contains(type, "sliding") ? AttentionKind::Sliding : AttentionKind::Full;
}

Result<Attention> bind_attention(const BindInput& in, const LayerPlan& plan, KvTrackers& trackers, std::uint64_t i,
                                 std::string_view type) {
  Attention a;
  // Layers the plan marks as KV consumers bind no key or value projections and leave the trackers
  // untouched.
  if (!plan.kv_consumer(i)) {
    auto k = own_or_shared(in.bundle, tensor_name_candidates(i, "self_attn.k_proj.weight"), trackers.last_k);
    if (!k) {
      return fail(ErrorKind::Format, "missing k_proj for layer {} and no prior KV to share ({})", i,
                  k.error().text());
    }
    a.k_proj = std::move(*k);
    auto v = own_or_shared(in.bundle, tensor_name_candidates(i, "self_attn.v_proj.weight"), trackers.last_v);
    if (!v) {
      return fail(ErrorKind::Format, "missing v_proj for layer {} and no prior KV to share ({})", i,
                  v.error().text());
    }
    a.v_proj = std::move(*v);
  }
  auto q = fetch_linear(in.bundle, tensor_name_candidates(i, "self_attn.q_proj.weight"));
  if (!q) return fail(std::move(q.error()));
  a.q_proj = std::move(*q);
  auto o = fetch_linear(in.bundle, tensor_name_candidates(i, "self_attn.o_proj.weight"));
  if (!o) return fail(std::move(o.error()));
  a.o_proj = std::move(*o);

  // Both lengths must be whole multiples of the hidden size. The zero check comes first, so
  // neither modulo divides by zero.
  const std::uint64_t q_len = weight_len(a.q_proj), o_len = weight_len(a.o_proj);
  if (in.h == 0 || q_len % in.h != 0) {
    return fail(ErrorKind::ShapeMismatch, "attn q proj weight not divisible by hidden_size (len={} hidden={})", q_len,
                in.h);
  }
  if (o_len % in.h != 0) {
    return fail(ErrorKind::ShapeMismatch, "attn output proj weight not divisible by hidden_size (len={} hidden={})",
                o_len, in.h);
  }
  const std::uint64_t q_out = q_len / in.h, o_in = o_len / in.h;
  std::uint64_t q_dim = 0;
  // Equal widths mean a plain query. A query twice the output projection's input width is gated,
  // with q_dim as the half that feeds the output. For example, with h=2048, q_out=8192 and
  // o_in=4096, q_dim is 4096. Any other ratio is rejected.
  if (q_out == o_in) {
    q_dim = q_out;
  } else if (q_out == 2 * o_in) {
    a.gated_query = true;
    q_dim = o_in;
  } else {
    return fail(ErrorKind::ShapeMismatch, "attn output proj weight shape mismatch (wo_len={} hidden={} q_out={})",
                o_len, in.h, q_out);
  }

  // Query, key and value norms are optional, and a missing one stays nullopt.
  a.q_norm = fetch_vector(in.bundle, tensor_name_candidates(i, "self_attn.q_norm.weight"));
  a.k_norm = fetch_vector(in.bundle, tensor_name_candidates(i, "self_attn.k_norm.weight"));
  a.v_norm = fetch_vector(in.bundle, tensor_name_candidates(i, "self_attn.v_norm.weight"));
  a.kind = attention_kind(plan, in.config, q_dim, type);
  return a;
}

// All three projections are required, and the first missing one fails the layer.
Result<Dense> bind_dense(const Bundle& bundle, std::uint64_t i) {
  auto gate = fetch_linear(bundle, tensor_name_candidates(i, "mlp.gate_proj.weight"));
  if (!gate) return fail(std::move(gate.error()));
  auto up = fetch_linear(bundle, tensor_name_candidates(i, "mlp.up_proj.weight"));
  if (!up) return fail(std::move(up.error()));
  auto down = fetch_linear(bundle, tensor_name_candidates(i, "mlp.down_proj.weight"));
  if (!down) return fail(std::move(down.error()));
  return Dense{std::move(*gate), std::move(*up), std::move(*down)};
}

Result<ExpertWeights> bind_expert(const Bundle& bundle, std::uint64_t i, std::uint64_t e) {
  // w1, w3 and w2 are bound as gate, up and down in that order.
  auto gate = fetch_linear(bundle, expert_name_candidates(i, e, "block_sparse_moe.experts.{}.w1.weight"));
  if (!gate) return fail(std::move(gate.error()));
  auto up = fetch_linear(bundle, expert_name_candidates(i, e, "block_sparse_moe.experts.{}.w3.weight"));
  if (!up) return fail(std::move(up.error()));
  auto down = fetch_linear(bundle, expert_name_candidates(i, e, "block_sparse_moe.experts.{}.w2.weight"));
  if (!down) return fail(std::move(down.error()));
  return ExpertWeights{std::move(*gate), std::move(*up), std::move(*down)};
}

// A layer without a router tensor keeps a dense block even in a mixture-of-experts model.
Result<FfnWeights> bind_ffn(const BindInput& in, const LayerPlan& plan, std::uint64_t i) {
  // A router must hold experts*hidden values, for example 8 experts at hidden 4096 gives 32768.
  // Every expert from 0 up must then bind, and one missing expert fails the whole layer. With no
  // router, or with no experts planned, the dense path below is used.
  if (plan.experts > 0) {
    auto router = fetch_linear(in.bundle, tensor_name_candidates(i, "block_sparse_moe.gate.weight"));
    if (router) {
      if (weight_len(*router) != saturating_mul(plan.experts, in.h)) {
        return fail(ErrorKind::ShapeMismatch, "layer {} MoE router len {} != num_experts*hidden {}*{}", i,
                    weight_len(*router), plan.experts, in.h);
      }
      Moe moe{std::move(*router), {}, plan.top_k, plan.sigmoid_routing};
      for (std::uint64_t e = 0; e < plan.experts; ++e) {
        auto expert = bind_expert(in.bundle, i, e);
        if (!expert) return fail(std::move(expert.error()));
        moe.experts.push_back(std::move(*expert));
      }
      return moe;
    }
  }
  auto dense = bind_dense(in.bundle, i);
  if (!dense) return fail(std::move(dense.error()));
  return std::move(*dense);
}

// Returns the first finite entry of the layer's scalar tensor, so [NaN, 0.5] gives 0.5. It falls
// back to 1.0 when the tensor is absent or has no finite value.
float layer_scalar(const Bundle& bundle, std::uint64_t i) {
  if (auto values = fetch_vector(bundle, tensor_name_candidates(i, "layer_scalar"))) {
    for (float v : *values) {
      if (std::isfinite(v)) return v;
    }
  }
  return 1.0f;
}

// Only the attention path reads or updates the KV trackers, so convolution and delta-net layers
// pass shared keys and values on unchanged.
Result<MixerWeights> bind_mixer(const BindInput& in, const LayerPlan& plan, KvTrackers& trackers, std::uint64_t i) {
  const std::string type = layer_type(in.config, i);
  switch (mixer_kind(type)) {
    case MixerKind::ShortConv: {
      auto conv = bind_short_conv(in, i);
      if (!conv) return fail(std::move(conv.error()));
      return std::move(*conv);
    }
    case MixerKind::GatedDeltaNet: {
      auto delta = bind_gated_delta_net(in, i);
      if (!delta) return fail(std::move(delta.error()));
      return std::move(*delta);
    }
    case MixerKind::Attention:
      break;
  }
  auto attention = bind_attention(in, plan, trackers, i, type);
  if (!attention) return fail(std::move(attention.error()));
  return std::move(*attention);
}

// Any step's error aborts the layer. The extras start as nullopt because bind_layer_extras fills
// them in on the assembled layer.
Result<LayerWeights> bind_layer(const BindInput& in, const LayerPlan& plan, KvTrackers& trackers, std::uint64_t i) {
  auto norms = bind_layer_norms(in.bundle, i);
  if (!norms) return fail(std::move(norms.error()));
  auto mixer = bind_mixer(in, plan, trackers, i);
  if (!mixer) return fail(std::move(mixer.error()));
  auto ffn = bind_ffn(in, plan, i);
  if (!ffn) return fail(std::move(ffn.error()));
  LayerWeights layer{.input_norm = std::move(norms->input_norm),
                     .pre_ffn_norm = std::move(norms->pre_ffn_norm),
                     .post_attn_norm = std::move(norms->post_attn_norm),
                     .post_ffn_norm = std::move(norms->post_ffn_norm),
                     .ple = std::nullopt,
                     .altup = std::nullopt,
                     .laurel_weights = std::nullopt,
                     .mixer = std::move(*mixer),
                     .ffn = std::move(*ffn)};
  if (auto extras = bind_layer_extras(in, i, layer); !extras) return fail(std::move(extras.error()));
  layer.layer_scalar = layer_scalar(in.bundle, i);
  return layer;
}

Result<LinearWeight> fetch_fixed(const Bundle& bundle, std::span<const std::string_view> names) {
  return fetch_linear(bundle, fixed_name_list(names));
}

// Unlike fetch_format_optional, this drops every kind of fetch error, not only format errors, and
// reports the weight as absent.
std::optional<LinearWeight> fetch_fixed_optional(const Bundle& bundle, std::span<const std::string_view> names) {
  auto weight = fetch_linear(bundle, fixed_name_list(names));
  if (!weight) return std::nullopt;
  return std::move(*weight);
}

}  // namespace

// top_k is at least 1, whether the config gives 0 or nothing. kv_share_start marks where sharing
// layers begin: 30 layers with 10 shared gives 20, and a shared count of at least the layer count
// gives 0.
LayerPlan plan_layers(const ModelConfig& c) {
  LayerPlan plan;
  plan.heads = c.num_attention_heads;
  plan.experts = c.num_experts.value_or(0);
  plan.top_k = c.num_experts_per_tok ? std::max<std::uint64_t>(*c.num_experts_per_tok, 1) : 1;
  plan.sigmoid_routing = plan.experts > 0 && c.layer_types.has_value();
  const std::uint64_t shared = c.num_kv_shared_layers.value_or(0);
  plan.kv_share_start = c.num_layers > shared ? c.num_layers - shared : 0;
  plan.shares_kv = shared > 0;
  plan.head_dim_rule = c.head_dim.value_or(0) > 0 && c.global_head_dim.value_or(0) > 0 &&
                       *c.head_dim != *c.global_head_dim;
  return plan;
}

// The substring checks run in order, so a type naming both "conv" and "delta" is ShortConv.
// Anything unmatched is attention.
MixerKind mixer_kind(std::string_view type) {
  if (contains(type, "conv")) return MixerKind::ShortConv;
  if (contains(type, "linear_attention") || contains(type, "delta")) return MixerKind::GatedDeltaNet;
  return MixerKind::Attention;
}

// Weights are tied by the config flag or by family. A "qwen3.5" family is excluded even though its
// name contains "qwen3".
bool ties_embeddings(const ModelConfig& c, std::string_view family) {
  return c.tie_word_embeddings.value_or(false) || contains(family, "gemma-4") || is_gemma3n_family(family) ||
         (contains(family, "qwen3") && !contains(family, "qwen3.5"));
}

// Wraps the first candidate tensor found as a plain weight, and passes the lookup error on
// unchanged.
Result<LinearWeight> fetch_linear(const Bundle& bundle, const std::vector<std::string>& candidates) {
  auto values = first_tensor_shared(bundle, candidates);
  if (!values) return fail(std::move(values.error()));
  return LinearWeight{LinearKind::Plain, 0, std::move(*values)};
}

// Any lookup error becomes nullopt.
std::optional<std::vector<float>> fetch_vector(const Bundle& bundle, const std::vector<std::string>& candidates) {
  auto values = first_tensor_f32(bundle, candidates);
  if (!values) return std::nullopt;
  return std::move(*values);
}

// A format error counts as absence and gives an empty optional. Any other error kind fails the
// outer result.
Result<std::optional<LinearWeight>> fetch_format_optional(const Bundle& bundle,
                                                          const std::vector<std::string>& candidates) {
  auto weight = fetch_linear(bundle, candidates);
  if (weight) return std::optional<LinearWeight>(std::move(*weight));
  if (weight.error().kind == ErrorKind::Format) return std::optional<LinearWeight>();
  return fail(std::move(weight.error()));
}

// a's values come before b's, and a null array adds nothing. For example, 6 values and 4 values
// give 10, with a's first, in a freshly owned array.
LinearWeight concat_rows(const WeightArray& a, const WeightArray& b) {
  std::vector<float> joined;
  joined.reserve((a ? a->size() : 0) + (b ? b->size() : 0));
  if (a) joined.insert(joined.end(), a->begin(), a->end());
  if (b) joined.insert(joined.end(), b->begin(), b->end());
  return into_linear_weight(std::move(joined));
}

LinearWeight into_linear_weight(std::vector<float> values) {
  return LinearWeight{LinearKind::Plain, 0, std::make_shared<const SharedArray<float>>(std::move(values))};
}

Result<ModelWeights> bind_weights(const Bundle& bundle, std::string_view family, const ModelConfig& config) {
  const BindInput in{bundle, family, config, config.hidden_size, config.num_layers};
  const LayerPlan plan = plan_layers(config);
  KvTrackers trackers;
  ModelWeights weights;

  // Layers are bound in index order because the KV trackers carry projections forward from earlier
  // layers.
  for (std::uint64_t i = 0; i < in.L; ++i) {
    auto layer = bind_layer(in, plan, trackers, i);
    if (!layer) return fail(std::move(layer.error()));
    weights.layers.push_back(std::move(*layer));
  }

  auto embed = fetch_fixed(bundle, TOKEN_EMBEDDING_NAMES);
  if (!embed) return fail(std::move(embed.error()));
  weights.embed_tokens = std::move(*embed);

  if (ties_embeddings(config, family)) {
    // A tied head is a copy of the embedding weight, so its data pointer is the same array.
    weights.lm_head = weights.embed_tokens;
  } else {
    auto head = fetch_fixed(bundle, OUTPUT_HEAD_NAMES);
    if (!head) return fail(std::move(head.error()));
    weights.lm_head = std::move(*head);
    // An untied head found under an embedding name is a weight of its own, not the embedding
    // itself (it holds the same immutable values).
    if (weights.lm_head.data == weights.embed_tokens.data)
      weights.lm_head.data = std::make_shared<const SharedArray<float>>(*weights.lm_head.data);
  }

  // This runs after the layer loop because bind_ple_block checks each layer's per-layer-input
  // weights.
  if (auto ple = bind_ple_block(in, weights); !ple) return fail(std::move(ple.error()));
  if (auto altup = bind_altup_projections(in, weights); !altup) return fail(std::move(altup.error()));

  // The final norm is required.
  auto final_norm = first_tensor_f32(bundle, fixed_name_list(FINAL_NORM_NAMES));
  if (!final_norm) return fail(std::move(final_norm.error()));
  weights.final_norm = std::move(*final_norm);

  // The projector and action head are optional, and any fetch failure leaves them unset.
  weights.mm_projector = fetch_fixed_optional(bundle, MM_PROJECTOR_NAMES);
  weights.action_head = fetch_fixed_optional(bundle, ACTION_HEAD_NAMES);
  return weights;
}

// Only gemma-4 or Gemma-3n families with a hidden size of at least 1024 must have the
// per-layer-input block. Every other model passes.
Status check_gemma4_ple(bool has_ple, std::uint64_t hidden_size, std::string_view family) {
  if (hidden_size >= 1024 && (contains(family, "gemma-4") || is_gemma3n_family(family)) && !has_ple) {
    return fail(ErrorKind::Format,
                "{}: codebook PLE required for Gemma-4 / Gemma-3n E2B/E4B (embed_tokens_per_layer + "
                "per_layer_model_projection + per_layer_projection_norm); refusing silent no-op",
                family);
  }
  return {};
}

Status check_gemma3n_altup(const ModelWeights& weights, std::uint64_t hidden_size, std::string_view family) {
  if (hidden_size < 1024 || !is_gemma3n_family(family)) return {};
  // Both projection lists must have exactly three entries. Then each layer must carry both AltUp
  // and Laurel weights, and the first layer missing either is reported.
  if (weights.altup_projections.size() != 3 || weights.altup_unembed_projections.size() != 3) {
    return fail(ErrorKind::Format,
                "{}: Gemma-3n AltUp projections required (altup_projections + altup_unembed_projections); refusing "
                "silent no-op",
                family);
  }
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    if (!weights.layers[i].altup || !weights.layers[i].laurel_weights) {
      return fail(ErrorKind::Format, "{}: Gemma-3n layer {} missing AltUp/Laurel weights", family, i);
    }
  }
  return {};
}

}  // namespace vemo
