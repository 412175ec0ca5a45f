#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vemo/inference/arena.hpp"
#include "vemo/inference/bundle_config.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/sys/mmap.hpp"

namespace vemo {

// For each attention kind (slot 0 Sliding, 1 Full), the latest layer that appended keys and values.
struct KvProducerMap {
  std::array<std::optional<std::uint64_t>, 2> layer_of_kind;
};

// One layer's keys or values, positions x kv_dim. Attention reads one head's part of each
// position, a page or more apart in a long cache: on huge pages those reads stay within the
// address translation cache.
using CacheRows = sys::HugeVector<float>;

// What one generation accumulates, one entry per layer in every list. Held by the model,
// lent to each forward pass.
struct DecodeState {
  std::vector<CacheRows> key_cache;    // producing attention layers
  std::vector<CacheRows> value_cache;  // producing attention layers
  KvProducerMap kv_producers;
  std::vector<std::optional<std::vector<float>>> conv_state;       // ShortConv and GatedDeltaNet layers
  std::vector<std::optional<std::vector<float>>> recurrent_state;  // GatedDeltaNet layers
  std::uint64_t position = 0;  // tokens passed so far; the rotary position of the next
  ActivationArena arena;       // working memory of the passes; carries nothing between them
};

void kv_producers_insert(KvProducerMap& map, AttentionKind kind, std::uint64_t layer);
std::optional<std::uint64_t> kv_producers_get(const KvProducerMap& map, AttentionKind kind);

std::vector<std::optional<std::vector<float>>> init_conv_states(const std::vector<LayerWeights>& layers,
                                                                std::uint64_t hidden_size);
std::vector<std::optional<std::vector<float>>> init_recurrent_states(const std::vector<LayerWeights>& layers);

// Empty caches for num_layers layers, zero windows and recurrent states, position 0.
DecodeState new_decode_state(const ModelConfig& config, const std::vector<LayerWeights>& layers);

}  // namespace vemo
