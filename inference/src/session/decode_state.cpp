/*
 * Creates the per-layer state a decode run starts from and tracks which layer produces the
 * key/value cache for each attention kind. Short-conv and gated-delta layers get a zeroed window
 * of past inputs, sized by their kernel. Gated-delta layers also get a zeroed recurrent matrix per
 * value head. Attention layers get no entry in either list.
 */
#include "vemo/inference/decode_state.hpp"

#include <variant>

namespace vemo {
namespace {

// Sliding attention uses slot 0 and every other kind uses slot 1.
std::size_t kind_slot(AttentionKind kind) { return kind == AttentionKind::Sliding ? 0 : 1; }

// The window keeps the kernel minus one previous positions; a zero kernel gives an empty window
// instead of wrapping. For example, kernel 4 keeps 3.
std::uint64_t window_length(std::uint64_t conv_kernel) { return conv_kernel == 0 ? 0 : conv_kernel - 1; }

struct ConvStateSize {
  std::uint64_t hidden_size;

  std::optional<std::vector<float>> operator()(const Attention&) const { return std::nullopt; }
  std::optional<std::vector<float>> operator()(const ShortConv& conv) const {
    return std::vector<float>(window_length(conv.conv_kernel) * hidden_size, 0.0f);
  }
  std::optional<std::vector<float>> operator()(const GatedDeltaNet& delta) const {
    // For example, 16 heads of width 128 on both sides give 2·2048 + 2048 = 6144 channels; with
    // kernel 4 that is 18432 zeros.
    const std::uint64_t channels =
        2 * delta.num_k_heads * delta.head_k_dim + delta.num_v_heads * delta.head_v_dim;
    return std::vector<float>(channels * window_length(delta.conv_kernel), 0.0f);
  }
};

}  // namespace

void kv_producers_insert(KvProducerMap& map, AttentionKind kind, std::uint64_t layer) {
  // A later insert for the same kind overwrites the earlier layer, so the last one recorded wins.
  map.layer_of_kind[kind_slot(kind)] = layer;
}

std::optional<std::uint64_t> kv_producers_get(const KvProducerMap& map, AttentionKind kind) {
  return map.layer_of_kind[kind_slot(kind)];
}

std::vector<std::optional<std::vector<float>>> init_conv_states(const std::vector<LayerWeights>& layers,
                                                                std::uint64_t hidden_size) {
  std::vector<std::optional<std::vector<float>>> states;
  states.reserve(layers.size());
  for (const LayerWeights& layer : layers) states.push_back(std::visit(ConvStateSize{hidden_size}, layer.mixer));
  return states;
}

std::vector<std::optional<std::vector<float>>> init_recurrent_states(const std::vector<LayerWeights>& layers) {
  std::vector<std::optional<std::vector<float>>> states;
  states.reserve(layers.size());
  for (const LayerWeights& layer : layers) {
    const auto* delta = std::get_if<GatedDeltaNet>(&layer.mixer);
    if (delta == nullptr) {
      states.emplace_back();
      continue;
    }
    // One head_k_dim by head_v_dim matrix per value head.
    states.emplace_back(std::vector<float>(delta->num_v_heads * delta->head_k_dim * delta->head_v_dim, 0.0f));
  }
  return states;
}

DecodeState new_decode_state(const ModelConfig& config, const std::vector<LayerWeights>& layers) {
  DecodeState state;
  // The caches are sized by config.num_layers, while the convolution and recurrent lists follow
  // the length of layers.
  state.key_cache.resize(config.num_layers);
  state.value_cache.resize(config.num_layers);
  state.conv_state = init_conv_states(layers, config.hidden_size);
  state.recurrent_state = init_recurrent_states(layers);
  return state;
}

}  // namespace vemo
