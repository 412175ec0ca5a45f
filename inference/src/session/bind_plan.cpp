// bind_weights without the values: the same candidate lists, asked for in the same order and
// resolved as its fetches resolve them, so that what they will expand is known before anything
// is. Only the choices that decide what is fetched next are followed (a fetch found or not, the
// configured layer kinds); the length checks are not, so after a shape error this plans what
// binding would have gone on to fetch.


#include "bind_steps.hpp"
#include "vemo/inference/reconstruct.hpp"
#include "vemo/inference/tensor_names.hpp"
#include "vemo/inference/family.hpp"

namespace vemo {
namespace {

// The binder's fetch operations, resolved: each notes the codebook tensor it would expand.
Status status_of(const Result<std::string_view>& fetched) {
  // Drops the resolved name and keeps only whether the fetch would have succeeded, which is all
  // the planners branch on.
  if (!fetched) return fail(fetched.error());
  return {};
}

// Walks the fetches without producing any values. It collects two things: the codebook tensors in
// the order they would be expanded, each with whether the fetch shares the result, and a running
// byte count of the float arrays binding would copy.
class DryRun {
 public:
  // Only a reference is kept, so the bundle must outlive the DryRun and the plan taken from it.
  explicit DryRun(const Bundle& bundle) : bundle_(bundle) {}

  // fetch_linear and first_tensor_shared.
  Status linear(const std::vector<std::string>& candidates) { return status_of(fetch(candidates, true)); }
  // first_tensor_f32.
  Status list(const std::vector<std::string>& candidates) { return status_of(fetch(candidates, false)); }
  // fetch_vector.
  bool vector(const std::vector<std::string>& candidates) { return list(candidates).has_value(); }
  // fetch_format_optional: found or not, or its failure.
  Result<bool> format_optional(const std::vector<std::string>& candidates) {
    // A Format error is how a missing tensor is reported, so it becomes false. Any other kind of
    // error, even from the first candidate list, is passed on unchanged.
    Status found = linear(candidates);
    if (found) return true;
    if (found.error().kind == ErrorKind::Format) return false;
    return fail(std::move(found.error()));
  }

  // Both halves fetched as matrices, then joined into a new array of their rows.
  Status joined(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    // Both halves are fetched as shared, so codebook halves are planned as shared expansions.
    // Their raw values are then counted as copied as well, because joining builds a new array
    // holding the rows of both.
    auto a = fetch(first, true);
    // The second half is not looked at once the first fails, so a missing first half plans nothing
    // for the second.
    if (!a) return fail(std::move(a.error()));
    auto b = fetch(second, true);
    if (!b) return fail(std::move(b.error()));
    copy(fetched_values(bundle_, *a));
    copy(fetched_values(bundle_, *b));
    return {};
  }

  // Moves the expansion list out, so this is the last call to make on a DryRun.
  BindPlan take() { return {std::move(planned_), copied_bytes_}; }

 private:
  // Nothing is planned when no candidate resolves; the failure goes back to the caller, which
  // decides whether binding would stop there.
  Result<std::string_view> fetch(const std::vector<std::string>& candidates, bool shared) {
    auto name = resolve_candidates(bundle_, candidates);
    if (!name) return fail(std::move(name.error()));
    const auto it = bundle_.tensors.find(*name);
    // Each codebook fetch is recorded, so a name fetched twice appears twice. A raw tensor fetched
    // as shared costs nothing, and a codebook fetched as a list adds no copied bytes here.
    if (std::holds_alternative<TensorEntry::Codebook>(it->second.value)) {
      planned_.push_back({std::string(*name), shared});
    } else if (!shared) {
      // A list is a fresh copy of the raw values, one for every fetch.
      copy(fetched_values(bundle_, *name));
    }
    return name;
  }

  // Values are turned into bytes at four per float, and both the product and the sum saturate. An
  // overflowing total therefore stays at the maximum instead of wrapping to a small number.
  void copy(std::uint64_t values) {
    copied_bytes_ = shape::saturating_add(copied_bytes_, saturating_mul(values, sizeof(float)));
  }

  const Bundle& bundle_;
  // One entry per codebook fetch, in call order.
  std::vector<PlannedExpansion> planned_;
  std::uint64_t copied_bytes_ = 0;
};

// Whether an earlier layer had its own key and value projection. Once one did, later non-consumer
// layers without one are accepted as sharing it.
struct Trackers {
  bool key = false;
  bool value = false;
};

// The input norm is required. The prefixed pre-feedforward probe decides the rest: when it is
// found, the post-attention norm is tried and pre-feedforward is not fetched again. When it is not
// found, pre-feedforward must resolve from the general candidates, after the optional
// post-feedforward norm.
Status plan_layer_norms(DryRun& f, std::uint64_t i) {
  if (Status s = f.list(tensor_name_candidates(i, "input_layernorm.weight")); !s) return s;
  const bool probe = f.vector(prefixed_layer_names(i, "pre_feedforward_layernorm.weight"));
  if (probe) f.vector(tensor_name_candidates(i, "post_attention_layernorm.weight"));
  f.vector(tensor_name_candidates(i, "post_feedforward_layernorm.weight"));
  if (!probe) return f.list(tensor_name_candidates(i, "pre_feedforward_layernorm.weight"));
  return {};
}

// For example, if layer 0 has k_proj the tracker is set, and a layer 5 without one still succeeds.
// If layer 0 itself has no k_proj, the failure is returned.
Status own_or_shared(DryRun& f, const std::vector<std::string>& candidates, bool& tracker) {
  Status fetched = f.linear(candidates);
  if (fetched) tracker = true;
  if (fetched || tracker) return {};
  return fetched;
}

// Consumer layers (shares_kv set and i at or past kv_share_start) fetch no key or value projection
// at all. The query and output projections are required, and the three norms are optional.
Status plan_attention(DryRun& f, const LayerPlan& plan, Trackers& trackers, std::uint64_t i) {
  if (!plan.kv_consumer(i)) {
    if (Status k = own_or_shared(f, tensor_name_candidates(i, "self_attn.k_proj.weight"), trackers.key); !k) return k;
    if (Status v = own_or_shared(f, tensor_name_candidates(i, "self_attn.v_proj.weight"), trackers.value); !v)
      return v;
  }
  if (Status q = f.linear(tensor_name_candidates(i, "self_attn.q_proj.weight")); !q) return q;
  if (Status o = f.linear(tensor_name_candidates(i, "self_attn.o_proj.weight")); !o) return o;
  f.vector(tensor_name_candidates(i, "self_attn.q_norm.weight"));
  f.vector(tensor_name_candidates(i, "self_attn.k_norm.weight"));
  f.vector(tensor_name_candidates(i, "self_attn.v_norm.weight"));
  return {};
}

// Both projections are shared fetches, while the kernel is fetched as a list and so counts as a
// copy when raw.
Status plan_short_conv(DryRun& f, std::uint64_t i) {
  if (Status s = f.linear(tensor_name_candidates(i, "conv.in_proj.weight")); !s) return s;
  if (Status s = f.linear(tensor_name_candidates(i, "conv.out_proj.weight")); !s) return s;
  return f.list(tensor_name_candidates(i, "conv.conv.weight"));
}

// Only a missing fused tensor (a Format error) falls back to joining the two halves; any other
// failure ends the layer.
Status fused_or_joined(DryRun& f, std::uint64_t i, LinearAttnKey fused, LinearAttnKey first, LinearAttnKey second) {
  auto whole = f.format_optional(linear_attn_list(i, fused));
  if (!whole) return fail(std::move(whole.error()));
  if (*whole) return {};
  return f.joined(linear_attn_list(i, first), linear_attn_list(i, second));
}

// The same fetch order as bind_gated_delta_net: the two input projections, then conv1d, out_proj,
// A_log, dt_bias and the optional norm.
Status plan_gated_delta_net(DryRun& f, std::uint64_t i) {
  if (Status s = fused_or_joined(f, i, "in_proj_qkvz.weight", "in_proj_qkv.weight", "in_proj_z.weight"); !s) return s;
  if (Status s = fused_or_joined(f, i, "in_proj_ba.weight", "in_proj_b.weight", "in_proj_a.weight"); !s) return s;
  if (Status s = f.list(linear_attn_list(i, "conv1d.weight")); !s) return s;
  if (Status s = f.linear(linear_attn_list(i, "out_proj.weight")); !s) return s;
  if (Status s = f.list(linear_attn_list(i, "A_log")); !s) return s;
  if (Status s = f.list(linear_attn_list(i, "dt_bias")); !s) return s;
  f.vector(linear_attn_list(i, "norm.weight"));
  return {};
}

Status plan_mixer(DryRun& f, const BindInput& in, const LayerPlan& plan, Trackers& trackers, std::uint64_t i) {
  // The layer type from the config picks the mixer. Attention leaves the switch so that it is the
  // path taken after it.
  switch (mixer_kind(layer_type(in.config, i))) {
    case MixerKind::ShortConv:
      return plan_short_conv(f, i);
    case MixerKind::GatedDeltaNet:
      return plan_gated_delta_net(f, i);
    case MixerKind::Attention:
      break;
  }
  return plan_attention(f, plan, trackers, i);
}

Status plan_ffn(DryRun& f, const LayerPlan& plan, std::uint64_t i) {
  // The MoE path runs only when experts is positive and the router gate is found; otherwise the
  // dense mlp projections are required. For example, experts = 8 plans one gate fetch plus 24
  // expert fetches in w1, w3, w2 order per expert.
  if (plan.experts > 0 && f.linear(tensor_name_candidates(i, "block_sparse_moe.gate.weight"))) {
    for (std::uint64_t e = 0; e < plan.experts; ++e) {
      if (Status s = f.linear(expert_name_candidates(i, e, "block_sparse_moe.experts.{}.w1.weight")); !s) return s;
      if (Status s = f.linear(expert_name_candidates(i, e, "block_sparse_moe.experts.{}.w3.weight")); !s) return s;
      if (Status s = f.linear(expert_name_candidates(i, e, "block_sparse_moe.experts.{}.w2.weight")); !s) return s;
    }
    return {};
  }
  if (Status s = f.linear(tensor_name_candidates(i, "mlp.gate_proj.weight")); !s) return s;
  if (Status s = f.linear(tensor_name_candidates(i, "mlp.up_proj.weight")); !s) return s;
  return f.linear(tensor_name_candidates(i, "mlp.down_proj.weight"));
}

Status plan_layer_extras(DryRun& f, std::uint64_t i) {
  // Short-circuiting keeps the order: the projection is tried only after the gate is found, and
  // the norm only after both are found.
  if (f.linear(tensor_name_candidates(i, "per_layer_input_gate.weight")) &&
      f.linear(tensor_name_candidates(i, "per_layer_projection.weight")))
    f.vector(tensor_name_candidates(i, "post_per_layer_input_norm.weight"));

  // AltUp and Laurel tensors are optional. A missing one is skipped, but any non-Format error ends
  // the layer.
  if (auto s = f.format_optional(tensor_name_candidates(i, "altup.modality_router.weight")); !s) return fail(std::move(s.error()));
  f.vector(tensor_name_candidates(i, "altup.router_norm.weight"));
  if (auto s = f.format_optional(tensor_name_candidates(i, "altup.prediction_coefs.weight")); !s)
    return fail(std::move(s.error()));
  if (auto s = f.format_optional(tensor_name_candidates(i, "altup.correction_coefs.weight")); !s)
    return fail(std::move(s.error()));
  f.vector(tensor_name_candidates(i, "altup.correct_output_scale"));

  if (auto s = f.format_optional(tensor_name_candidates(i, "laurel.linear_left.weight")); !s) return fail(std::move(s.error()));
  if (auto s = f.format_optional(tensor_name_candidates(i, "laurel.linear_right.weight")); !s) return fail(std::move(s.error()));
  f.vector(tensor_name_candidates(i, "laurel.post_laurel_norm.weight"));
  return {};
}

// Norms, mixer, feed-forward block, extras, then the optional layer scalar; the first failing step
// stops the layer.
Status plan_layer(DryRun& f, const BindInput& in, const LayerPlan& plan, Trackers& trackers, std::uint64_t i) {
  if (Status s = plan_layer_norms(f, i); !s) return s;
  if (Status s = plan_mixer(f, in, plan, trackers, i); !s) return s;
  if (Status s = plan_ffn(f, plan, i); !s) return s;
  if (Status s = plan_layer_extras(f, i); !s) return s;
  f.vector(tensor_name_candidates(i, "layer_scalar"));
  return {};
}

// Layers are planned first, so an early layer failure means no embedding or head is planned.
Status plan_model(DryRun& f, const BindInput& in) {
  const LayerPlan plan = plan_layers(in.config);
  Trackers trackers;
  for (std::uint64_t i = 0; i < in.L; ++i) {
    if (Status s = plan_layer(f, in, plan, trackers, i); !s) return s;
  }
  if (Status s = f.linear(fixed_name_list(TOKEN_EMBEDDING_NAMES)); !s) return s;
  // With tied embeddings the head is the embedding array, so no head tensor is fetched or planned.
  if (!ties_embeddings(in.config, in.family)) {
    if (Status s = f.linear(fixed_name_list(OUTPUT_HEAD_NAMES)); !s) return s;
  }
  // The per-layer-input block fetches all three before it decides anything.
  f.linear(fixed_name_list(PLE_TABLE_NAMES));
  f.linear(fixed_name_list(PLE_PROJECTION_NAMES));
  f.vector(fixed_name_list(PLE_PROJECTION_NORM_NAMES));
  // Indices 0 to 2 of both projection lists are tried, each optional, alternating projection and
  // unembed projection.
  for (std::uint64_t k = 0; k < 3; ++k) {
    if (auto s = f.format_optional(altup_projection_candidates(k, "altup_projections.{}.weight")); !s)
      return fail(std::move(s.error()));
    if (auto s = f.format_optional(altup_projection_candidates(k, "altup_unembed_projections.{}.weight")); !s)
      return fail(std::move(s.error()));
  }
  // The final norm is required and is fetched as a list, so a raw one counts toward the copied
  // bytes.
  if (Status s = f.list(fixed_name_list(FINAL_NORM_NAMES)); !s) return s;
  // Both trailing fetches are optional and happen only when everything before has succeeded.
  f.linear(fixed_name_list(MM_PROJECTOR_NAMES));
  f.linear(fixed_name_list(ACTION_HEAD_NAMES));
  return {};
}

}  // namespace

// h and L come from hidden_size and num_layers. The plan is returned whether or not plan_model
// succeeded, covering what was fetched up to the stop.
BindPlan plan_binding(const Bundle& bundle, std::string_view family, const ModelConfig& config) {
  const BindInput in{bundle, family, config, config.hidden_size, config.num_layers};
  DryRun f(bundle);
  // Where binding would stop with a failed fetch, the plan stops too.
  (void)plan_model(f, in);
  return f.take();
}

std::vector<PlannedExpansion> plan_expansions(const Bundle& bundle, std::string_view family,
                                              const ModelConfig& config) {
  // Keeps the expansion list and drops the copied byte count.
  return plan_binding(bundle, family, config).expansions;
}

}  // namespace vemo
