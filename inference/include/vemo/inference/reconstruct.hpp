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

// Expands every codebook matrix that binding a model of `layers` layers may ask for (see
// names_a_bound_tensor) side by side on the pool into bundle.expanded, instead of one after the
// other as they are fetched. A tensor that cannot be expanded is left out: its fetch then
// reports why, in binding order.
void expand_ahead(Bundle& bundle, std::uint64_t layers);

// The first candidate present in the table; a damaged tensor ends the search.
Result<std::vector<float>> first_tensor_f32(const Bundle& bundle, std::span<const std::string> candidates);
Result<WeightArray> first_tensor_shared(const Bundle& bundle, std::span<const std::string> candidates);

}  // namespace vemo
