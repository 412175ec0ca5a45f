#include "vemo/inference/per_layer_inputs.hpp"

#include <algorithm>
#include <cmath>

#include "vemo/inference/arena.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/kernel/ops/activation.hpp"
#include "vemo/kernel/ops/norm.hpp"

namespace vemo {
namespace {

constexpr float INV_SQRT2 = 0.70710677f;

// Token part: the table row of every id (wrapped into the per-layer vocabulary), scaled by sqrt(ple_dim).
std::vector<float> token_part(const PleWeights& ple, std::span<const std::uint32_t> ids, std::uint64_t packed,
                              std::uint64_t vocab) {
  const std::span<const float> table = *ple.table;
  const float scale = std::sqrt(static_cast<float>(ple.ple_dim));
  std::vector<float> e;
  e.reserve(ids.size() * packed);
  for (const std::uint32_t id : ids) {
    const std::uint64_t row = id < vocab ? id : id % vocab;
    for (const float v : table.subspan(row * packed, packed)) e.push_back(v * scale);
  }
  return e;
}

// Projection part: the projection of the hidden rows, scaled by 1 / sqrt(hidden), each layer's
// slice normalised on its own (always the plain norm).
Result<std::vector<float>> projection_part(const Model& model, const PleWeights& ple, std::span<const float> x,
                                           std::uint64_t packed, std::uint64_t hidden) {
  Result<std::vector<float>> q = dispatch_linear(model, ple.projection, x, packed, hidden, LinearSlot::Untimed);
  if (!q) return q;
  const float c = 1.0f / std::sqrt(static_cast<float>(hidden));
  for (float& v : *q) v *= c;
  return rms_norm(*q, ple.projection_norm, NORM_EPS);
}

}  // namespace

Result<PerLayerInputs> ple_inputs(const Model& model, std::span<const std::uint32_t> ids, std::span<const float> x) {
  if (!model.weights.ple) return PerLayerInputs{};
  const PleWeights& ple = *model.weights.ple;
  const std::uint64_t hidden = model.config.hidden_size;
  if (x.size() != ids.size() * hidden) return fail(ErrorKind::ShapeMismatch, "PLE embed sequence length mismatch");
  // Per-layer vocabulary: the whole rows of L x ple_dim values in the table.
  const std::uint64_t packed = ple.ple_dim * model.weights.layers.size();
  const std::uint64_t table_len = ple.table ? ple.table->size() : 0;
  const std::uint64_t vocab = packed == 0 ? 0 : table_len / packed;
  if (vocab == 0) return fail(ErrorKind::ShapeMismatch, "PLE embed vocab is 0");
  const std::vector<float> e = token_part(ple, ids, packed, vocab);
  Result<std::vector<float>> q = projection_part(model, ple, x, packed, hidden);
  if (!q) return fail(std::move(q.error()));
  // Both parts added, then scaled by 1/sqrt(2).
  for (std::size_t k = 0; k < q->size(); ++k) (*q)[k] = ((*q)[k] + e[k]) * INV_SQRT2;
  return PerLayerInputs{std::move(*q)};
}

Result<bool> ple_inject_to(const Model& model, std::span<const float> x, const LayerWeights& weights,
                           std::uint64_t layer, const PerLayerInputs& inputs, std::vector<float>& y) {
  // Nothing to inject without inputs or without the layer's block.
  if (!inputs || !weights.ple) return false;
  if (!model.weights.ple) return fail(ErrorKind::Format, "layer PLE without model PLE");
  const LayerPleWeights& lp = *weights.ple;
  const std::uint64_t d = model.weights.ple->ple_dim;
  const std::uint64_t layers = model.weights.layers.size();
  const std::uint64_t hidden = model.config.hidden_size;
  // Positions: rows of hidden values; the inputs must hold this layer for every one of them.
  const std::uint64_t rows = hidden == 0 ? 0 : x.size() / hidden;
  if (layer >= layers || inputs->size() < rows * layers * d) {
    return fail(ErrorKind::ShapeMismatch, "per-layer inputs of {} values hold no layer {} for {} rows",
                inputs->size(), layer, rows);
  }
  // Gate.
  Result<std::vector<float>> g = dispatch_linear(model, lp.gate, x, d, hidden, LinearSlot::FeedForward);
  if (!g) return fail(std::move(g.error()));
  // Gated inputs: gelu_tanh of the gate times the layer's slice of each position, over the gate.
  std::vector<float>& s = *g;
  for (std::uint64_t t = 0; t < rows; ++t) {
    const float* input = inputs->data() + (t * layers + layer) * d;
    for (std::uint64_t j = 0; j < d; ++j) s[t * d + j] = gelu_tanh(s[t * d + j]) * input[j];
  }
  // Projection back to hidden, then the post-norm in the model's norm style, in place.
  const std::span<float> out = sized(y, (s.size() / d) * hidden);
  if (Status st = dispatch_linear_into(model, lp.proj, s, hidden, d, LinearSlot::FeedForward, out); !st) {
    return fail(std::move(st.error()));
  }
  if (Status st = norm_rows_into(model.gemma_norm, out, lp.post_norm, out); !st) return fail(std::move(st.error()));
  return true;
}

Result<std::optional<std::vector<float>>> ple_inject(const Model& model, std::span<const float> x,
                                                     const LayerWeights& weights, std::uint64_t layer,
                                                     const PerLayerInputs& inputs) {
  std::vector<float> y;
  Result<bool> injected = ple_inject_to(model, x, weights, layer, inputs, y);
  if (!injected) return fail(std::move(injected.error()));
  if (!*injected) return std::optional<std::vector<float>>{};
  return std::optional<std::vector<float>>{std::move(y)};
}

Status ple_inject_into(const Model& model, std::vector<float>& x, const LayerWeights& weights, std::uint64_t layer,
                       const PerLayerInputs& inputs, std::vector<float>& scratch) {
  Result<bool> injected = ple_inject_to(model, x, weights, layer, inputs, scratch);
  if (!injected) return fail(std::move(injected.error()));
  if (!*injected) return {};
  const std::size_t n = std::min(x.size(), scratch.size());
  for (std::size_t k = 0; k < n; ++k) x[k] = scratch[k] + x[k];
  return {};
}

}  // namespace vemo
