#pragma once

// Conversation to prompt ids and generated ids back to reply text. None of these fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/chat.hpp"
#include "vemo/inference/model.hpp"

namespace vemo {

// Renders the conversation in the model's chat format and encodes it.
std::vector<std::uint32_t> encode_chat_prompt(const Model& model, const std::vector<ChatMessage>& messages);

// The tokenizer's ids; without a tokenizer, or when it fails or yields nothing, one id per
// byte (the byte modulo the vocabulary size), and a single id for the empty text.
std::vector<std::uint32_t> encode_text(const Model& model, std::string_view text);

// The cleaned reply; without a tokenizer each id as "<id>", uncleaned.
std::string decode_reply(const Model& model, std::span<const std::uint32_t> ids);

// The same, but empty when decoding would build a text of more than `most_bytes`.
std::optional<std::string> decode_reply(const Model& model, std::span<const std::uint32_t> ids,
                                        std::size_t most_bytes);

}  // namespace vemo
