#pragma once

// What the layer steps of one forward pass share.

#include <cstdint>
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

}  // namespace vemo
