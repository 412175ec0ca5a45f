#pragma once

// The token mixers that carry their memory in fixed-size states: the token mixer of ShortConv
// and GatedDeltaNet layers in the forward pass. Both take the normalised layer input h (hidden
// values) and return the mixer output (hidden values), updating the layer's windows and
// matrices in the decode state in place.

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

Result<std::vector<float>> short_conv_mixer(const Model& model, DecodeState& state, std::uint64_t layer,
                                            std::span<const float> h);

Result<std::vector<float>> gated_delta_mixer(const Model& model, DecodeState& state, std::uint64_t layer,
                                             std::span<const float> h);

}  // namespace vemo
