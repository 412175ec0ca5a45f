#include "vemo/inference/prompt.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vemo/inference/bundle.hpp"
#include "vemo/inference/tokenizer.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/subword/growth.hpp"

namespace vemo {
namespace {

std::string_view template_key(const Model& model) {
  if (model.family.find("gemma-4") != std::string_view::npos || !model.tokenizer) return model.family;
  return chat_template_key(*model.tokenizer).value_or(model.family);
}

// What an encode holds at once beside its text, per byte of the text. The tokenizer's steps make
// at most the growth bound's bytes for each input byte over the whole chain (normalized copies,
// pieces, byte-level mapping), and every text they hold at once is part of that. A blank can
// become "▁" and then three byte tokens: three ids a byte, in an array that doubles as it
// grows and holds its old storage beside the new (three times its ids at once). Words already
// seen are cached, up to 65,536 of them of at most 64 bytes, with their ids.
constexpr std::uint64_t kStepBytesPerByte = subword::GrowthBound::kBytesPerInputByte;
constexpr std::uint64_t kStepSlackBytes = subword::GrowthBound::kSlackBytes;
constexpr std::uint64_t kIdsPerByte = 3;
constexpr std::uint64_t kIdBytesPerId = 3 * sizeof(std::uint32_t);
constexpr std::uint64_t kCachedPieces = std::uint64_t{1} << 16;
constexpr std::uint64_t kBytesPerCachedPiece = 512;

// Held until the ids are made; by then the process's own figures count them.
Result<sys::MemoryReservation> reserve_encode_memory(const Model& model, std::uint64_t bytes, std::uint64_t also_made,
                                                     const sys::MemoryReservation* own) {
  return reserve_memory_need(fmt::format("the encoding of a text of {} bytes", bytes),
                             shape::saturating_add(encode_need(model, bytes), also_made), 0, 0, own);
}

}  // namespace

std::uint64_t encode_need(const Model& model, std::uint64_t bytes) {
  // Without a tokenizer, or when it fails, one id a byte in an array reserved for them.
  const std::uint64_t byte_ids = shape::saturating_mul(bytes, sizeof(std::uint32_t));
  if (!model.tokenizer) return byte_ids;
  const std::uint64_t steps = shape::saturating_add(shape::saturating_mul(bytes, kStepBytesPerByte), kStepSlackBytes);
  const std::uint64_t ids = shape::saturating_mul(bytes, kIdsPerByte * kIdBytesPerId);
  const std::uint64_t cache = std::min(bytes, kCachedPieces) * kBytesPerCachedPiece;
  return std::max(byte_ids, shape::saturating_add(shape::saturating_add(steps, ids), cache));
}

Result<std::vector<std::uint32_t>> encode_text_weighed(const Model& model, std::string_view text) {
  auto reservation = reserve_encode_memory(model, text.size(), 0, nullptr);
  if (!reservation) return fail(std::move(reservation.error()));
  return encode_text(model, text);
}

std::unexpected<EngineError> prompt_past_context(std::uint64_t tokens, std::uint64_t context) {
  return fail(ErrorKind::InvalidParam, "prompt of {} tokens exceeds context_length {}", tokens, context);
}

Status check_prompt_bytes(const Model& model, std::uint64_t bytes) {
  const std::uint64_t context = model.config.context_length;
  if (context == 0) return {};
  // Without a tokenizer every byte is an id: the count is the one an encode would give.
  if (!model.tokenizer) {
    if (bytes <= context) return {};
    return prompt_past_context(bytes, context);
  }
  const std::optional<std::size_t> most = model.tokenizer->most_bytes_per_id;
  if (!most || *most == 0) return {};
  const std::uint64_t least_ids = bytes / *most + (bytes % *most != 0 ? 1 : 0);
  if (least_ids <= context) return {};
  return fail(ErrorKind::InvalidParam, "prompt of at least {} tokens exceeds context_length {}", least_ids, context);
}

Result<std::vector<std::uint32_t>> encode_chat_prompt_weighed(const Model& model,
                                                              const std::vector<ChatMessage>& messages,
                                                              const sys::MemoryReservation* own) {
  // The prompt's size is counted before it is made: a context its bytes already pass is known
  // then, and otherwise the prompt is weighed with its encoding beside it.
  const std::string_view key = template_key(model);
  const std::uint64_t bytes = chat_prompt_size(key, messages);
  if (Status fits = check_prompt_bytes(model, bytes); !fits) return fail(std::move(fits.error()));
  auto reservation = reserve_encode_memory(model, bytes, bytes, own);
  if (!reservation) return fail(std::move(reservation.error()));
  const std::string prompt = render_chat_prompt(key, messages);
  return encode_text(model, prompt);
}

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
