/*
 * Binds the optional per-layer-input (PLE), AltUp and Laurel weights. bind_layer_extras runs once
 * per layer as that layer is built, and bind_ple_block and bind_altup_projections run after every
 * layer exists. Each tensor group is all or nothing. A group that is fully absent becomes an empty
 * optional or is skipped, while a partial group fails with a format error. Once the model-level
 * per-layer-input tensors are found, check_layer_ple requires every layer's own gate, projection
 * and norm to fit them. A layer's sub-record alone is never an error.
 */
#include <limits>

#include "bind_steps.hpp"
#include "vemo/inference/family.hpp"
#include "vemo/inference/tensor_names.hpp"
#include "vemo/inference/reconstruct.hpp"

namespace vemo {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// All three or none; a layer's sub-record is checked only against a model-level block.
std::optional<LayerPleWeights> bind_layer_ple(const Bundle& bundle, std::uint64_t i) {
  // Any fetch error, not only a missing tensor, makes the whole sub-record absent.
  auto gate = fetch_linear(bundle, tensor_name_candidates(i, "per_layer_input_gate.weight"));
  if (!gate) return std::nullopt;
  auto proj = fetch_linear(bundle, tensor_name_candidates(i, "per_layer_projection.weight"));
  if (!proj) return std::nullopt;
  auto post_norm = fetch_vector(bundle, tensor_name_candidates(i, "post_per_layer_input_norm.weight"));
  if (!post_norm) return std::nullopt;
  return LayerPleWeights{std::move(*gate), std::move(*proj), std::move(*post_norm)};
}

Result<std::optional<AltUpWeights>> bind_layer_altup(const Bundle& bundle, std::uint64_t i) {
  // The three matrices use fetch_format_optional, so only format errors read as absence and other
  // errors abort. The norm and scale vectors count as absent on any error.
  auto router = fetch_format_optional(bundle, tensor_name_candidates(i, "altup.modality_router.weight"));
  if (!router) return fail(std::move(router.error()));
  auto router_norm = fetch_vector(bundle, tensor_name_candidates(i, "altup.router_norm.weight"));
  auto prediction = fetch_format_optional(bundle, tensor_name_candidates(i, "altup.prediction_coefs.weight"));
  if (!prediction) return fail(std::move(prediction.error()));
  auto correction = fetch_format_optional(bundle, tensor_name_candidates(i, "altup.correction_coefs.weight"));
  if (!correction) return fail(std::move(correction.error()));
  auto output_scale = fetch_vector(bundle, tensor_name_candidates(i, "altup.correct_output_scale"));

  // All five tensors or none. For example, a router and its norm alone give a count of 2, which
  // fails.
  const int present = int{router->has_value()} + int{router_norm.has_value()} + int{prediction->has_value()} +
                      int{correction->has_value()} + int{output_scale.has_value()};
  if (present == 0) return std::optional<AltUpWeights>();
  if (present != 5) {
    return fail(ErrorKind::Format,
                "layer {}: partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, correct_output_scale)",
                i);
  }
  return std::optional<AltUpWeights>(AltUpWeights{std::move(**router), std::move(*router_norm),
                                                  std::move(**prediction), std::move(**correction),
                                                  std::move(*output_scale)});
}

Result<std::optional<LaurelWeights>> bind_layer_laurel(const Bundle& bundle, std::uint64_t h, std::uint64_t i) {
  auto left = fetch_format_optional(bundle, tensor_name_candidates(i, "laurel.linear_left.weight"));
  if (!left) return fail(std::move(left.error()));
  auto right = fetch_format_optional(bundle, tensor_name_candidates(i, "laurel.linear_right.weight"));
  if (!right) return fail(std::move(right.error()));
  auto norm = fetch_vector(bundle, tensor_name_candidates(i, "laurel.post_laurel_norm.weight"));

  const int present = int{left->has_value()} + int{right->has_value()} + int{norm.has_value()};
  if (present == 0) return std::optional<LaurelWeights>();
  if (present != 3) return fail(ErrorKind::Format, "layer {}: partial Gemma-3n Laurel tensors", i);

  // The rank comes from the left matrix's length divided by hidden, and the right matrix must hold
  // hidden*rank values. For example, h=2048 with a left length of 131072 gives rank 64, so right
  // must also be 131072. An empty left matrix gives rank 0 and fails.
  const std::uint64_t left_len = weight_len(**left);
  if (h == 0 || left_len % h != 0) return fail(ErrorKind::ShapeMismatch, "layer {} laurel left not divisible by hidden", i);
  const std::uint64_t rank = left_len / h;
  if (rank == 0 || weight_len(**right) != saturating_mul(h, rank)) {
    return fail(ErrorKind::ShapeMismatch, "layer {} laurel rank/shape mismatch", i);
  }
  return std::optional<LaurelWeights>(LaurelWeights{std::move(**left), std::move(**right), std::move(*norm), rank});
}

// Checks every layer's per-layer-input weights against the model-level block.
Status check_layer_ple(const ModelWeights& weights, std::uint64_t ple_dim, std::uint64_t h) {
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    const std::optional<LayerPleWeights>& ple = weights.layers[i].ple;
    if (!ple) return fail(ErrorKind::Format, "PLE model tensors present but layer {} missing gate/proj/norm", i);
    // Gate and projection must each hold ple_dim*hidden values, and post_norm exactly hidden. For
    // example, ple_dim 256 at hidden 2048 needs 524288 values each.
    const std::uint64_t expected = saturating_mul(ple_dim, h);
    if (weight_len(ple->gate) != expected || weight_len(ple->proj) != expected) {
      return fail(ErrorKind::ShapeMismatch, "layer {} PLE gate/proj shape mismatch (d={}, hidden={})", i, ple_dim, h);
    }
    if (ple->post_norm.size() != h) {
      return fail(ErrorKind::ShapeMismatch, "layer {} PLE post_norm len {} != hidden {}", i, ple->post_norm.size(), h);
    }
  }
  return {};
}

}  // namespace

Status bind_layer_extras(const BindInput& in, std::uint64_t i, LayerWeights& layer) {
  // A layer without per-layer-input tensors silently stays nullopt, while partial AltUp or Laurel
  // groups fail the layer.
  layer.ple = bind_layer_ple(in.bundle, i);
  auto altup = bind_layer_altup(in.bundle, i);
  if (!altup) return fail(std::move(altup.error()));
  layer.altup = std::move(*altup);
  auto laurel = bind_layer_laurel(in.bundle, in.h, i);
  if (!laurel) return fail(std::move(laurel.error()));
  layer.laurel_weights = std::move(*laurel);
  // Sparsity 0.95 applies only to layers 0 to 9 of a Gemma-3n family model with at least 30
  // layers. Every other layer gets 0.
  layer.activation_sparsity = is_gemma3n_family(in.family) && i < 10 && in.L >= 30 ? 0.95f : 0.0f;
  return {};
}

Status bind_ple_block(const BindInput& in, ModelWeights& weights) {
  // When strict, any missing piece is an error that names which lookups failed. Otherwise a
  // missing piece leaves weights.ple unset and returns success.
  const bool strict = (contains(in.family, "gemma-4") || is_gemma3n_family(in.family)) && in.h >= 1024;
  auto table = first_tensor_shared(in.bundle, fixed_name_list(PLE_TABLE_NAMES));
  auto projection = fetch_linear(in.bundle, fixed_name_list(PLE_PROJECTION_NAMES));
  auto norm = fetch_vector(in.bundle, fixed_name_list(PLE_PROJECTION_NORM_NAMES));
  if (!table || !projection || !norm) {
    if (!strict) return {};
    return fail(ErrorKind::Format,
                "{}: codebook PLE required (embed_tokens_per_layer={}, per_layer_model_projection={}, "
                "per_layer_projection_norm={})",
                in.family, table ? "ok" : table.error().text(), projection ? "ok" : projection.error().text(),
                norm ? "ok" : "missing");
  }
  if (norm->empty()) return fail(ErrorKind::ShapeMismatch, "PLE projection norm dim is 0");
  // ple_dim is the norm's length. The projection must hold L*ple_dim*hidden values, and the table
  // a whole multiple of L*ple_dim. For example, 30 layers with ple_dim 256 gives packed 7680, and
  // at hidden 2048 the projection must hold 15728640 values.
  const std::uint64_t ple_dim = norm->size();
  const std::uint64_t packed = saturating_mul(in.L, ple_dim);
  const std::uint64_t table_len = (*table)->size(), projection_len = weight_len(*projection);
  if (packed == 0 || table_len % packed != 0 || projection_len != saturating_mul(packed, in.h)) {
    return fail(ErrorKind::ShapeMismatch, "PLE shapes: embed {} proj {} expected packed={} hidden={}", table_len,
                projection_len, packed, in.h);
  }
  // The layers are checked before weights.ple is assigned, so a failure leaves it unset.
  if (auto layers = check_layer_ple(weights, ple_dim, in.h); !layers) return layers;
  weights.ple = PleWeights{std::move(*table), std::move(*projection),
                           std::move(*norm), ple_dim};
  return {};
}

Status bind_altup_projections(const BindInput& in, ModelWeights& weights) {
  bool some_absent = false;
  // Slots 0 to 2 of both lists are fetched, and the ones present are appended in slot order. Only
  // format errors count as absence.
  for (std::uint64_t k = 0; k < 3; ++k) {
    auto projection = fetch_format_optional(in.bundle, altup_projection_candidates(k, "altup_projections.{}.weight"));
    if (!projection) return fail(std::move(projection.error()));
    if (*projection) weights.altup_projections.push_back(std::move(**projection));
    some_absent = some_absent || !*projection;
    auto unembed =
        fetch_format_optional(in.bundle, altup_projection_candidates(k, "altup_unembed_projections.{}.weight"));
    if (!unembed) return fail(std::move(unembed.error()));
    if (*unembed) weights.altup_unembed_projections.push_back(std::move(**unembed));
    some_absent = some_absent || !*unembed;
  }
  // All six absent means no AltUp, which is fine. Any mix of present and absent is rejected.
  if (some_absent) {
    if (weights.altup_projections.empty() && weights.altup_unembed_projections.empty()) return {};
    return fail(ErrorKind::Format, "partial Gemma-3n altup_projections / altup_unembed_projections");
  }
  // Every projection must be square in the hidden size, for example 4194304 values at hidden 2048.
  const std::uint64_t square = saturating_mul(in.h, in.h);
  for (const auto* list : {&weights.altup_projections, &weights.altup_unembed_projections}) {
    for (const LinearWeight& projection : *list) {
      if (weight_len(projection) != square) {
        return fail(ErrorKind::ShapeMismatch, "Gemma-3n altup projection len {} != hidden² {}",
                    weight_len(projection), in.h);
      }
    }
  }
  return {};
}

}  // namespace vemo
