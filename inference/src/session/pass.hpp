#pragma once

// What the layer steps of one forward pass share.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

struct Pass {
  const Model& model;
  DecodeState& state;
  std::uint64_t rows;            // positions passing at once: 1, or the whole prompt
  std::uint64_t start_position;  // rotary position of the first row
  std::uint64_t hidden;
};

// The attention token mixer of layer i on its normalised input h (rows x hidden values), into
// out (rows x hidden). Its intermediate rows live in the decode state's arena.
Status attention_mixer(const Pass& pass, std::uint64_t i, const Attention& attn, std::span<const float> h,
                       std::span<float> out);

// The widths of one position's rows in an attention layer, from its projections as its pass
// checks them; nothing when the pass refuses the layer before it sizes anything.
struct AttentionRows {
  std::uint64_t q_out;     // rows of q_proj
  std::uint64_t q_dim;     // query values
  std::uint64_t head_dim;
  // Key (and value) values a producing layer caches; 0 for a consumer, and for a producer
  // whose widths the pass refuses.
  std::uint64_t kv_width;
};
std::optional<AttentionRows> attention_rows(const Model& model, const Attention& attn);

}  // namespace vemo
