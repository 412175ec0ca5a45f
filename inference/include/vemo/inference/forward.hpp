#pragma once

// The forward pass: tokens through every layer at the decode state's position, giving the
// logits of the next token.

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// Lends the model's decode state to forward_token and puts it back, also after a failure.
Result<std::vector<float>> decode_step(Model& model, std::uint32_t id);

// One token at position state.position; the state's caches grow and the position advances.
Result<std::vector<float>> forward_token(const Model& model, DecodeState& state, std::uint32_t id);

// The same steps over several consecutive positions at once, every projection one many-row
// product; returns the logits of the last position only. With more than one id the state must
// be fresh (position 0), since causal attention over the new rows is all the batch computes.
Result<std::vector<float>> forward_positions(const Model& model, DecodeState& state,
                                             std::span<const std::uint32_t> ids);

}  // namespace vemo
