#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// The experts chosen for one token, in selection order, with their mixing weights.
struct ExpertRoute {
  std::vector<std::uint64_t> indices;
  std::vector<float> weights;
};

// Router logits to probabilities (softmax, or a sigmoid per expert), the min(top_k, experts)
// most probable experts (ties in index order) and their probabilities renormalised to sum 1.
Result<ExpertRoute> moe_topk_route(std::span<const float> logits, std::uint64_t top_k, bool use_sigmoid);

// probabilities[i] for each index, in order. Every index must lie inside probabilities.
std::vector<float> gather_by_index(std::span<const std::uint64_t> indices, std::span<const float> probabilities);

}  // namespace vemo
