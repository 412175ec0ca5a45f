#pragma once

// The bound weights of a model, dequantized and unrotated, grouped by model part and layer.
// Shapes use h = hidden_size and L = num_layers of the effective configuration; a matrix is
// out x in values, row-major, one row per output feature.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "vemo/inference/shared_array.hpp"

namespace vemo {

enum class LinearKind : std::uint8_t {
  Plain = 0,
  Rotated = 1,  // rows rotated by the blocked randomised Hadamard transform
};

struct LinearWeight {
  LinearKind kind = LinearKind::Plain;  // the binder undoes every rotation: always Plain
  std::uint64_t hadamard_seed = 0;      // 0 for Plain
  WeightArray data;                     // out x in
};

enum class AttentionKind : std::uint8_t {
  Sliding = 0,
  Full = 1,
};

// "Sliding" or "Full", the kind as error messages name it.
inline std::string_view attention_kind_text(AttentionKind kind) {
  return kind == AttentionKind::Sliding ? "Sliding" : "Full";
}

struct Attention {
  LinearWeight q_proj;                 // q_out x h; q_out = 2 x q_dim when gated (per head: query, then gate)
  std::optional<LinearWeight> k_proj;  // kv_dim x h; absent only on a key/value consumer layer
  std::optional<LinearWeight> v_proj;  // kv_dim x h; absent exactly when k_proj is
  LinearWeight o_proj;                 // h x q_dim
  std::optional<std::vector<float>> q_norm;  // head_dim
  std::optional<std::vector<float>> k_norm;  // head_dim
  std::optional<std::vector<float>> v_norm;  // head_dim
  AttentionKind kind = AttentionKind::Full;
  bool gated_query = false;
};

struct ShortConv {
  LinearWeight in_proj;            // 3h x h
  LinearWeight out_proj;           // h x h
  std::vector<float> conv_weight;  // h x conv_kernel, channel-major
  std::uint64_t conv_kernel = 0;   // >= 1
};

// n heads of width d, V = n x d.
struct GatedDeltaNet {
  LinearWeight in_proj;            // 4V x h: rows q, k, v, z
  LinearWeight in_proj_ba;         // 2n x h: rows b, then a
  std::vector<float> conv_weight;  // 3V x conv_kernel, channels q, k, v
  LinearWeight out_proj;           // h x V
  std::vector<float> norm;         // d; all 1.0 when the bundle has none
  std::vector<float> A_log;        // n
  std::vector<float> dt_bias;      // n
  std::uint64_t conv_kernel = 0;   // 0 only for an empty convolution tensor
  std::uint64_t num_k_heads = 0;   // n
  std::uint64_t num_v_heads = 0;   // n
  std::uint64_t head_k_dim = 0;    // d
  std::uint64_t head_v_dim = 0;    // d
};

using MixerWeights = std::variant<Attention, ShortConv, GatedDeltaNet>;

struct Dense {
  LinearWeight gate;  // intermediate x h
  LinearWeight up;    // intermediate x h
  LinearWeight down;  // h x intermediate
};

struct ExpertWeights {
  LinearWeight gate;  // intermediate x h
  LinearWeight up;    // intermediate x h
  LinearWeight down;  // h x intermediate
};

struct Moe {
  LinearWeight router;                 // E x h
  std::vector<ExpertWeights> experts;  // E, in expert-index order
  std::uint64_t top_k = 1;             // >= 1
  bool sigmoid_routing = false;        // sigmoid router scores, else softmax
};

using FfnWeights = std::variant<Dense, Moe>;

// One layer's per-layer-input injection.
struct LayerPleWeights {
  LinearWeight gate;             // ple_dim x h
  LinearWeight proj;             // h x ple_dim
  std::vector<float> post_norm;  // h
};

// Shapes are checked where they are used.
struct AltUpWeights {
  LinearWeight router;
  std::vector<float> router_norm;
  LinearWeight prediction_coefs;
  LinearWeight correction_coefs;
  std::vector<float> correct_output_scale;
};

struct LaurelWeights {
  LinearWeight linear_left;             // rank x h
  LinearWeight linear_right;            // h x rank
  std::vector<float> post_laurel_norm;  // h
  std::uint64_t rank = 0;               // >= 1
};

struct LayerWeights {
  std::vector<float> input_norm;                    // h
  std::vector<float> pre_ffn_norm;                  // h
  std::optional<std::vector<float>> post_attn_norm;  // h; only in the four-norm layout
  std::optional<std::vector<float>> post_ffn_norm;   // h
  std::optional<LayerPleWeights> ple;
  std::optional<AltUpWeights> altup;
  std::optional<LaurelWeights> laurel_weights;
  MixerWeights mixer;
  FfnWeights ffn;
  float activation_sparsity = 0.0f;  // 0.95 or 0.0
  float layer_scalar = 1.0f;
};

// The model-level per-layer embedding block; P = L x ple_dim.
struct PleWeights {
  WeightArray table;                   // per-layer vocabulary x P
  LinearWeight projection;             // P x h
  std::vector<float> projection_norm;  // ple_dim
  std::uint64_t ple_dim = 0;           // > 0
};

struct ModelWeights {
  LinearWeight embed_tokens;  // vocab x h
  std::vector<LayerWeights> layers;  // L, in layer order
  std::vector<float> final_norm;     // h
  LinearWeight lm_head;              // vocab x h; the embedding's array when tied
  std::optional<LinearWeight> mm_projector;  // kept, unused
  std::optional<LinearWeight> action_head;   // kept, unused
  std::optional<PleWeights> ple;
  std::vector<LinearWeight> altup_projections;          // none or 3 of h x h
  std::vector<LinearWeight> altup_unembed_projections;  // none or 3 of h x h, as many as altup_projections
};

}  // namespace vemo
