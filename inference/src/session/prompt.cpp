#include "vemo/inference/prompt.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vemo/inference/tokenizer.hpp"

namespace vemo {
namespace {

std::string_view template_key(const Model& model) {
  if (model.family.find("gemma-4") != std::string_view::npos || !model.tokenizer) return model.family;
  return chat_template_key(*model.tokenizer).value_or(model.family);
}

}  // namespace

std::vector<std::uint32_t> encode_chat_prompt(const Model& model, const std::vector<ChatMessage>& messages) {
  const std::string prompt = render_chat_prompt(template_key(model), messages);
  return encode_text(model, prompt);
}

std::vector<std::uint32_t> encode_text(const Model& model, std::string_view text) {
  if (model.tokenizer) {
    Result<std::vector<std::uint32_t>> ids = tokenize(*model.tokenizer, text);
    if (ids && !ids->empty()) return std::move(*ids);
  }
  const std::uint64_t vocab = model.config.vocab_size;
  if (text.empty()) return {vocab >= 2 ? 1u : 0u};
  // Byte values stay below 256, so a larger vocabulary never changes them.
  const auto divisor = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(vocab, 1),
                                                                         std::numeric_limits<std::uint32_t>::max()));
  return byte_fallback_ids(text, divisor);
}

std::optional<std::string> decode_reply(const Model& model, std::span<const std::uint32_t> ids,
                                        std::size_t most_bytes) {
  if (!model.tokenizer) {
    if (ids.empty()) return std::string{};
    std::string text = fmt::format("<{}>", ids[0]);
    format_token_ids(ids.subspan(1), text);
    return text;
  }
  std::optional<std::string> text = detokenize(*model.tokenizer, ids, false, most_bytes);
  if (!text) return std::nullopt;
  return clean_reply(*text);
}

std::string decode_reply(const Model& model, std::span<const std::uint32_t> ids) {
  // No reply is past the largest size, so there is always one.
  return *decode_reply(model, ids, std::numeric_limits<std::size_t>::max());
}

}  // namespace vemo
