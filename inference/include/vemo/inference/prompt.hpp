#pragma once

// Conversation to prompt ids and generated ids back to reply text. None of these fail but the
// weighed forms, which fail before they allocate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/chat.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/kernel/error.hpp"
#include "vemo/sys/memory_ledger.hpp"

namespace vemo {

// Renders the conversation in the model's chat format and encodes it.
std::vector<std::uint32_t> encode_chat_prompt(const Model& model, const std::vector<ChatMessage>& messages);

// The tokenizer's ids; without a tokenizer, or when it fails or yields nothing, one id per
// byte (the byte modulo the vocabulary size), and a single id for the empty text.
std::vector<std::uint32_t> encode_text(const Model& model, std::string_view text);

// Bytes that encoding a text of `bytes` bytes may hold beside the text: the tokenizer's copies
// and pieces, and the ids.
std::uint64_t encode_need(const Model& model, std::uint64_t bytes);

// encode_text, failing before anything is made when the process cannot hold the encoding.
Result<std::vector<std::uint32_t>> encode_text_weighed(const Model& model, std::string_view text);

// encode_chat_prompt, failing before the prompt is rendered when the process cannot hold it and
// its encoding, and before it is encoded when its bytes alone prove it longer than the context.
// `own` is a reservation of the same call whose memory (the messages) is made already.
Result<std::vector<std::uint32_t>> encode_chat_prompt_weighed(const Model& model,
                                                              const std::vector<ChatMessage>& messages,
                                                              const sys::MemoryReservation* own = nullptr);

// A prompt of `tokens` ids that the context cannot hold: "prompt of N tokens exceeds
// context_length C".
std::unexpected<EngineError> prompt_past_context(std::uint64_t tokens, std::uint64_t context);

// Fails when a prompt of `bytes` bytes makes more ids than the context holds whatever its text:
// when no step of the tokenizer can shrink a text, every id stands for at most its longest
// token's bytes ("prompt of at least N tokens"); without a tokenizer every byte is one.
Status check_prompt_bytes(const Model& model, std::uint64_t bytes);

// The cleaned reply; without a tokenizer each id as "<id>", uncleaned.
std::string decode_reply(const Model& model, std::span<const std::uint32_t> ids);

// The same, but empty when decoding would build a text of more than `most_bytes`.
std::optional<std::string> decode_reply(const Model& model, std::span<const std::uint32_t> ids,
                                        std::size_t most_bytes);

}  // namespace vemo
