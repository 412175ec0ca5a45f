#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/bundle.hpp"
#include "vemo/inference/reconstruct.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// Every weight of the bundle that the configured layers need, found by candidate names,
// dimensions inferred from lengths and checked. `family` is the registry alias, `config` the
// family-adjusted configuration.
Result<ModelWeights> bind_weights(const Bundle& bundle, std::string_view family, const ModelConfig& config);

// The codebook tensors bind_weights will expand, fetch by fetch in its order, found by a dry
// run of its name resolution that expands nothing.
std::vector<PlannedExpansion> plan_expansions(const Bundle& bundle, std::string_view family, const ModelConfig& config);

// What bind_weights will allocate: its expansions, and the bytes of the plain arrays it copies
// out of the table (norms, convolution kernels, A_log and dt_bias as lists, two projections
// joined into one).
struct BindPlan {
  std::vector<PlannedExpansion> expansions;
  std::uint64_t copied_bytes = 0;  // saturating
};
BindPlan plan_binding(const Bundle& bundle, std::string_view family, const ModelConfig& config);

// Large Gemma 4 and Gemma 3n models must not load without their per-layer inputs.
Status check_gemma4_ple(bool has_ple, std::uint64_t hidden_size, std::string_view family);

// Large Gemma 3n models must not load without their AltUp and Laurel weights.
Status check_gemma3n_altup(const ModelWeights& weights, std::uint64_t hidden_size, std::string_view family);

// The first candidate present, dequantized and unrotated; its errors unchanged.
Result<LinearWeight> fetch_linear(const Bundle& bundle, const std::vector<std::string>& candidates);

// The first candidate present, or none on any failure.
std::optional<std::vector<float>> fetch_vector(const Bundle& bundle, const std::vector<std::string>& candidates);

// The rows of a followed by the rows of b.
LinearWeight concat_rows(const WeightArray& a, const WeightArray& b);

LinearWeight into_linear_weight(std::vector<float> values);

}  // namespace vemo
