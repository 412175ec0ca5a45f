#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/bundle.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/json/value.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// The K x N values of a codebook tensor, still rotated if it was stored rotated.
Result<std::vector<float>> dequantize(const TensorEntry::Codebook& entry);

struct HadamardSeed {
  bool use_signs = false;
  std::uint64_t seed = 0;

  bool operator==(const HadamardSeed&) const = default;
};

// The bundle's seed wins over the tensor's own "seed"; neither means no sign flips.
HadamardSeed hadamard_seed_for(std::optional<std::uint64_t> bundle_seed, const json::Value& hadamard);

// The tensor's "blocks" when they tile rows exactly, else power-of-two tiles.
Result<std::vector<std::uint64_t>> read_hadamard_blocks(const json::Value& hadamard, std::uint64_t rows);

// One tensor as a new row-major f32 list, unrotated.
Result<std::vector<float>> tensor_f32(const Bundle& bundle, std::string_view name);

// The same values as tensor_f32, but a raw tensor's array is the table's own, shared rather
// than copied; a codebook tensor is taken from bundle.expanded, else expanded afresh.
Result<WeightArray> tensor_shared(const Bundle& bundle, std::string_view name);

// A codebook tensor that binding will expand, once for each fetch that takes it.
struct PlannedExpansion {
  std::string name;
  bool shared = false;  // taken as a matrix (tensor_shared), else copied out (tensor_f32)

  bool operator==(const PlannedExpansion&) const = default;
};

// Fresh bytes the planned expansions need: the floats each makes (at most K x N), saturating.
std::uint64_t expansion_bytes(const Bundle& bundle, std::span<const PlannedExpansion> plan);

// Floats a fetch of the named tensor yields: a raw tensor's values, or what its expansion makes;
// none for an absent tensor or one that cannot be expanded.
std::uint64_t fetched_values(const Bundle& bundle, std::string_view name);

// Expands the planned matrices side by side on the pool, largest first, into bundle.expanded,
// instead of one after the other as they are fetched. Lists copied out by their fetch are left
// to it, and so is a tensor that cannot be expanded: its fetch then reports why, in binding
// order.
void expand_ahead(Bundle& bundle, std::span<const PlannedExpansion> plan);

// The candidate that first_tensor_f32 would take, or the error it would fail with, found
// without expanding anything.
Result<std::string_view> resolve_candidates(const Bundle& bundle, std::span<const std::string> candidates);

// The first candidate present in the table; a damaged tensor ends the search.
Result<std::vector<float>> first_tensor_f32(const Bundle& bundle, std::span<const std::string> candidates);
Result<WeightArray> first_tensor_shared(const Bundle& bundle, std::span<const std::string> candidates);

}  // namespace vemo
