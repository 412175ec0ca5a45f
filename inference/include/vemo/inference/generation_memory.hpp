#pragma once

// What a generation will allocate, weighed before it allocates: the key/value caches for the
// prompt and the room kept for the reply, the recurrent states, the prompt pass's buffers and
// the reply. Plain arithmetic over the weights' shapes; every sum saturates.

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/model.hpp"

namespace vemo {

// Reply tokens the caches keep room for ahead of the reply; a longer one grows them as it goes.
inline constexpr std::uint64_t REPLY_ROOM = 4096;

// Positions the caches keep room for: the prompt and up to REPLY_ROOM reply tokens, never more
// than "context_length" (when it is declared and holds the prompt).
std::uint64_t cache_room(const ModelConfig& config, std::uint64_t prompt_len, std::uint64_t max_tokens);

// Per layer, the key (and value) values one position appends to its caches: the widths the
// pass accepts, never a tensor's rows unchecked. 0 for a layer that appends none.
std::vector<std::uint64_t> cache_widths(const Model& model);

// Bytes a generation over a prompt of prompt_len tokens allocates with caches of `room`
// positions and a reply of up to reply_tokens: its state, what its prompt pass holds beside the
// state at its peak, the attention scores of every pool thread, the logits and the reply.
std::uint64_t generation_need(const Model& model, std::span<const std::uint64_t> widths, std::uint64_t prompt_len,
                              std::uint64_t room, std::uint64_t reply_tokens);

// The part of generation_need that the pool threads keep of the attention scores: each thread's
// scores of the widest query block (or, one position at a time, of eight query heads over the
// cache), kept for later calls.
std::uint64_t attention_score_bytes(const Model& model, std::uint64_t prompt_len, std::uint64_t room);

// Bytes the state's storage holds: caches, arena and recurrent states.
std::uint64_t state_bytes(const DecodeState& state);

// The caches and arena buffers that a fresh state takes over: their bytes, and the largest of
// them (a buffer that must grow is copied while its old storage is still held). `touched` counts
// only their values, not the room reserved past them: pages never written are not resident, so
// only the address-space figure counts them as held.
struct ReusableState {
  std::uint64_t bytes = 0;
  std::uint64_t touched = 0;
  std::uint64_t largest = 0;
};
ReusableState reusable_state(const DecodeState& state);

}  // namespace vemo
