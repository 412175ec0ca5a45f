#pragma once

// The feed-forward half of a layer, on rows the caller has already normalised.

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/inference/model.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// x: rows x hidden (the mixture-of-experts form takes one row). Returns as many values as x.
Result<std::vector<float>> feed_forward(const Model& model, const LayerWeights& layer, std::span<const float> x,
                                        std::uint64_t hidden);

// feed_forward written into out (as long as x); gate and up are the caller's scratch buffers for
// the dense block's intermediate rows, resized as needed and kept.
Status feed_forward_into(const Model& model, const LayerWeights& layer, std::span<const float> x,
                         std::uint64_t hidden, std::span<float> out, std::vector<float>& gate,
                         std::vector<float>& up);

// Activation sparsity: each row of `intermediate` values keeps only what lies above its
// mean plus z standard deviations, shifted down by that cutoff.
Result<std::vector<float>> gaussian_topk(std::span<const float> values, std::uint64_t intermediate, float sparsity);

}  // namespace vemo
