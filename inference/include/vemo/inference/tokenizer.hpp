#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/kernel/error.hpp"
#include "vemo/subword/tokenizer.hpp"

namespace vemo {

// Texts whose ids end a generation, searched in this order.
inline constexpr std::array<std::string_view, 9> STOP_MARKERS = {
    "<|im_end|>", "<|endoftext|>", "<|eot_id|>", "</s>", "<end_of_turn>",
    "<turn|>",    "<eos>",         "<|end|>",    "<pad>",
};

// A model's tokenizer and the ids at which generation stops; read-only after loading.
struct TokenizerHandle {
  std::shared_ptr<const subword::Tokenizer> tokenizer;
  std::vector<std::uint32_t> stop_ids;  // no id twice
  // The most text bytes one id stands for, when a text's bytes bound its ids from below.
  std::optional<std::size_t> most_bytes_per_id = std::nullopt;
};

// The bundle's "tokenizer.json"; none when the folder has no such regular file.
Result<std::optional<TokenizerHandle>> load_tokenizer(std::string_view bundle_dir);

// Fails when a marker cannot be encoded because the tokenizer's steps would grow it past their
// bound; other encoding failures only leave that marker's encoded id out.
Result<TokenizerHandle> collect_stop_ids(subword::Tokenizer tokenizer);

// One of "qwen/qwen3-0.6b", "chatml", "gemma/gemma-4-e2b-it", "gemma/gemma-3-1b-it", "llama".
std::optional<std::string_view> chat_template_key(const TokenizerHandle& handle);

Result<std::vector<std::uint32_t>> tokenize(const TokenizerHandle& handle, std::string_view text);

// Never fails: when the library cannot decode, the ids are rendered as "<id>" each.
std::string detokenize(const TokenizerHandle& handle, std::span<const std::uint32_t> ids,
                       bool skip_special_tokens);

// The same, but empty when the decoders would build a text of more than `most_bytes`.
std::optional<std::string> detokenize(const TokenizerHandle& handle, std::span<const std::uint32_t> ids,
                                      bool skip_special_tokens, std::size_t most_bytes);

void format_token_ids(std::span<const std::uint32_t> ids, std::string& out);

// The bytes of one id's token text as the decoders receive it; 0 for an id that names nothing.
std::size_t token_text_size(const TokenizerHandle& handle, std::uint32_t id);

bool is_stop_token(std::span<const std::uint32_t> stop_ids, std::uint32_t id);

// One id per byte: the byte's value modulo the divisor (0 acts as 1).
std::vector<std::uint32_t> byte_fallback_ids(std::string_view bytes, std::uint32_t divisor);

}  // namespace vemo
