#pragma once

// Per-layer embeddings: a small input vector per token and layer, built once per pass right
// after the token embedding, and injected into the residual stream at the end of every layer,
// after its feed-forward residual. A model without the per-layer embedding block skips both.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vemo/inference/model.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// T positions x L layers x ple_dim values, position-major; none without the model's block.
using PerLayerInputs = std::optional<std::vector<float>>;

// ids: the T token ids of the pass; x: their embedding rows after the embedding scale.
Result<PerLayerInputs> ple_inputs(const Model& model, std::span<const std::uint32_t> ids, std::span<const float> x);

// Layer `layer`'s contribution for the rows of x (same length as x), or none.
Result<std::optional<std::vector<float>>> ple_inject(const Model& model, std::span<const float> x,
                                                     const LayerWeights& weights, std::uint64_t layer,
                                                     const PerLayerInputs& inputs);

// ple_inject written into y (resized to x's rows, its storage kept); false, and y untouched,
// when there is nothing to inject.
Result<bool> ple_inject_to(const Model& model, std::span<const float> x, const LayerWeights& weights,
                           std::uint64_t layer, const PerLayerInputs& inputs, std::vector<float>& y);

// ple_inject added into x itself, value by value over the shorter length; the contribution is
// made in `scratch`.
Status ple_inject_into(const Model& model, std::vector<float>& x, const LayerWeights& weights, std::uint64_t layer,
                       const PerLayerInputs& inputs, std::vector<float>& scratch);

}  // namespace vemo
