#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/json/reader.hpp"
#include "vemo/json/value.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// The "model" member of "config.json", as written there. Fields in key order.
struct ModelConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t context_length = 0;
  float rope_theta = 10000.0f;
  std::optional<std::uint64_t> head_dim;
  std::optional<std::vector<std::string>> layer_types;
  std::optional<std::uint64_t> num_kv_shared_layers;
  std::optional<bool> use_double_wide_mlp;
  std::optional<std::string> hidden_act;
  std::optional<std::uint64_t> num_experts;
  std::optional<std::uint64_t> num_experts_per_tok;
  std::optional<bool> tie_word_embeddings;
  std::optional<std::uint64_t> conv_l_cache;
  std::optional<std::uint64_t> sliding_window;
  std::optional<float> partial_rotary_factor;
  std::optional<std::uint64_t> global_head_dim;

  bool operator==(const ModelConfig&) const = default;
};

// The whole "config.json". Fields in key order.
struct BundleConfig {
  std::string format;
  std::uint32_t format_version = 0;
  std::string quantization;
  std::uint64_t group_size_default = 0;
  std::optional<std::uint64_t> hadamard_seed;
  ModelConfig model;
  json::Object tensors;  // tensor name -> description, read as generic values

  bool operator==(const BundleConfig&) const = default;
};

// Typed reading of "config.json": records values, checks none against another.
std::expected<BundleConfig, json::ReadError> read_bundle_config(std::string_view bytes);

// Largest counts a bundle may declare: far above every published model (layers, heads and
// experts run to the hundreds, head widths to the hundreds, vocabularies and inner widths to
// the hundreds of thousands), far below what sizes a host-killing allocation.
inline constexpr std::uint64_t MAX_MODEL_COUNT = 65'536;
inline constexpr std::uint64_t MAX_MODEL_WIDTH = 16'777'216;

// Refuses, as a Format error naming the key and the value, a count past those bounds: layer
// lists and per-layer state are sized from these counts before any tensor can contradict them.
Status check_model_counts(const ModelConfig& model);

}  // namespace vemo
