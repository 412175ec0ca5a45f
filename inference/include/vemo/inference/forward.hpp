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

// decode_step writing the logits into `logits`, so that a loop reuses one buffer.
Status decode_step_into(Model& model, std::uint32_t id, std::vector<float>& logits);

// Lends the model's decode state to forward_positions_into and puts it back, also after a
// failure: the one lender of decode_step_into and prefill_batched_into.
Status forward_lent_state_into(Model& model, std::span<const std::uint32_t> ids, std::vector<float>& logits);

// One token at position state.position; the state's caches grow and the position advances.
Result<std::vector<float>> forward_token(const Model& model, DecodeState& state, std::uint32_t id);

// The same steps over several consecutive positions at once, every projection one many-row
// product; returns the logits of the last position only. With more than one id the state must
// be fresh (position 0), since causal attention over the new rows is all the batch computes.
Result<std::vector<float>> forward_positions(const Model& model, DecodeState& state,
                                             std::span<const std::uint32_t> ids);

// forward_positions writing the logits into `logits`. The activations live in the state's
// arena: after the first pass of a size, a pass allocates nothing but cache growth.
Status forward_positions_into(const Model& model, DecodeState& state, std::span<const std::uint32_t> ids,
                              std::vector<float>& logits);

}  // namespace vemo
