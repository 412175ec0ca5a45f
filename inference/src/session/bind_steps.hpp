#pragma once

// Steps of bind_weights shared by its source files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/bind.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/error.hpp"
#include "vemo/kernel/shape.hpp"

namespace vemo {

struct BindInput {
  const Bundle& bundle;
  std::string_view family;
  const ModelConfig& config;
  std::uint64_t h;  // hidden_size
  std::uint64_t L;  // num_layers
};

inline std::uint64_t weight_len(const LinearWeight& w) { return w.data ? w.data->size() : 0; }

using shape::saturating_mul;

// What the configuration fixes for every layer.
struct LayerPlan {
  std::uint64_t heads = 0;
  std::uint64_t experts = 0;
  std::uint64_t top_k = 1;
  bool sigmoid_routing = false;
  std::uint64_t kv_share_start = 0;
  bool shares_kv = false;
  bool head_dim_rule = false;  // head width tells sliding from full layers

  bool kv_consumer(std::uint64_t layer) const { return shares_kv && layer >= kv_share_start; }
};

LayerPlan plan_layers(const ModelConfig& c);

enum class MixerKind { Attention, ShortConv, GatedDeltaNet };

// The token mixer of a layer of this (lower-cased) layer type.
MixerKind mixer_kind(std::string_view type);

// The output head is the embedding's array, and no head tensor is looked up.
bool ties_embeddings(const ModelConfig& c, std::string_view family);

// Present when fetched, none when missing (a Format error); any other error fails.
Result<std::optional<LinearWeight>> fetch_format_optional(const Bundle& bundle,
                                                          const std::vector<std::string>& candidates);

Result<ShortConv> bind_short_conv(const BindInput& in, std::uint64_t layer);
Result<GatedDeltaNet> bind_gated_delta_net(const BindInput& in, std::uint64_t layer);

// Per-layer inputs, AltUp, Laurel and the activation sparsity of one layer.
Status bind_layer_extras(const BindInput& in, std::uint64_t layer, LayerWeights& weights);

// The model-level per-layer-input block, with every layer's sub-record checked against it.
Status bind_ple_block(const BindInput& in, ModelWeights& weights);

Status bind_altup_projections(const BindInput& in, ModelWeights& weights);

}  // namespace vemo
