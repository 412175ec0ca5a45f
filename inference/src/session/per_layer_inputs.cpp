#include "vemo/inference/per_layer_inputs.hpp"

#include <algorithm>

namespace vemo {

Result<PerLayerInputs> ple_inputs(const Model& model, std::span<const std::uint32_t>, std::span<const float>) {
  if (!model.weights.ple) return PerLayerInputs{};
  // Frame placeholder: building the inputs is completed separately.
  return fail(ErrorKind::Unsupported, "per-layer embeddings are not supported yet");
}

Result<std::optional<std::vector<float>>> ple_inject(const Model& model, std::span<const float>,
                                                     const LayerWeights& weights, std::uint64_t,
                                                     const PerLayerInputs& inputs) {
  if (!inputs || !weights.ple) return std::optional<std::vector<float>>{};
  if (!model.weights.ple) return fail(ErrorKind::Format, "layer PLE without model PLE");
  // Frame placeholder: the injection is completed separately.
  return fail(ErrorKind::Unsupported, "per-layer embeddings are not supported yet");
}

Status ple_inject_into(const Model& model, std::vector<float>& x, const LayerWeights& weights, std::uint64_t layer,
                       const PerLayerInputs& inputs) {
  Result<std::optional<std::vector<float>>> y = ple_inject(model, x, weights, layer, inputs);
  if (!y) return fail(std::move(y.error()));
  if (!*y) return {};
  const std::size_t n = std::min(x.size(), (*y)->size());
  for (std::size_t k = 0; k < n; ++k) x[k] = (**y)[k] + x[k];
  return {};
}

}  // namespace vemo
