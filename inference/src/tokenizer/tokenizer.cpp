/*
 * Loads a subword tokenizer from a bundle's tokenizer.json and wraps it for the session.
 * load_tokenizer hands the parsed tokenizer to collect_stop_ids, which gathers the ids of every
 * stop marker and moves the tokenizer into a TokenizerHandle that copies share read-only. The
 * remaining functions take that handle to encode, decode, size a token's text or pick a chat
 * template key from the tokens the vocabulary holds. Decoding failures turn into printed ids
 * rather than errors, unless a byte bound was exceeded.
 */
#include "vemo/inference/tokenizer.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "vemo/sys/path.hpp"

namespace vemo {
namespace {

// Keeps stop_ids free of duplicates, since one marker can be found by lookup, by encoding and as
// an added token.
void append_once(std::vector<std::uint32_t>& ids, std::uint32_t id) {
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

bool has_token(const subword::Tokenizer& tokenizer, std::string_view text) {
  return tokenizer.token_to_id(text).has_value();
}

}  // namespace

Result<std::optional<TokenizerHandle>> load_tokenizer(std::string_view bundle_dir) {
  const std::string path = sys::join_path(bundle_dir, "tokenizer.json");
  std::error_code ec;
  // A missing file, or a filesystem error (reported through ec, never thrown), gives an empty
  // optional rather than an error: the bundle simply has no tokenizer.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<TokenizerHandle>{};
  auto tokenizer = subword::Tokenizer::from_file(path);
  if (!tokenizer) return fail(ErrorKind::Format, "tokenizer.json load failed ({}): {}", path, tokenizer.error());
  auto handle = collect_stop_ids(std::move(*tokenizer));
  if (!handle) return fail(ErrorKind::Format, "tokenizer.json load failed ({}): {}", path, handle.error().message);
  return std::optional<TokenizerHandle>{std::move(*handle)};
}

Result<TokenizerHandle> collect_stop_ids(subword::Tokenizer tokenizer) {
  std::vector<std::uint32_t> stop_ids;
  for (std::string_view marker : STOP_MARKERS) {
    // Each marker is tried two ways: a direct vocabulary lookup, and an encoding that counts only
    // when it yields exactly one id; a marker encoded as [5, 9] adds nothing from the second path.
    if (auto id = tokenizer.token_to_id(marker)) append_once(stop_ids, *id);
    auto ids = tokenizer.encode(marker);
    if (ids && ids->size() == 1) append_once(stop_ids, ids->front());
    // A marker the model cannot represent is common and costs only its id. A marker that a step
    // would grow past the bound shows a file whose steps no real text survives: it is refused
    // here, at load, rather than met on every prompt.
    if (!ids && ids.error().past_growth_bound) {
      return fail(ErrorKind::Format, "stop marker \"{}\" cannot be encoded: {}", marker, ids.error().message);
    }
  }
  // Added tokens whose content equals a marker are counted too, in case both lookups above missed
  // them.
  for (const subword::AddedToken& token : tokenizer.added_tokens()) {
    if (std::ranges::find(STOP_MARKERS, std::string_view(token.content)) != STOP_MARKERS.end())
      append_once(stop_ids, token.id);
  }
  const std::optional<std::size_t> most_bytes_per_id = tokenizer.most_bytes_per_id();
  // The shared pointer to const lets every copy of the handle use one tokenizer without copying
  // it.
  return TokenizerHandle{std::make_shared<const subword::Tokenizer>(std::move(tokenizer)), std::move(stop_ids),
                         most_bytes_per_id};
}

std::optional<std::string_view> chat_template_key(const TokenizerHandle& handle) {
  const subword::Tokenizer& t = *handle.tokenizer;
  // Order matters: ChatML-style vocabularies are checked first, and among them a <think> token
  // selects the qwen key over plain chatml.
  if (has_token(t, "<|im_start|>")) return has_token(t, "<think>") ? "qwen/qwen3-0.6b" : "chatml";
  if (has_token(t, "<|turn>")) return "gemma/gemma-4-e2b-it";
  if (has_token(t, "<start_of_turn>")) return "gemma/gemma-3-1b-it";
  if (has_token(t, "<|eot_id|>")) return "llama";
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> tokenize(const TokenizerHandle& handle, std::string_view text) {
  auto ids = handle.tokenizer->encode(text);
  if (!ids) return fail(ErrorKind::InvalidParam, "tokenizer encode failed: {}", ids.error().message);
  return std::move(*ids);
}

std::optional<std::string> detokenize(const TokenizerHandle& handle, std::span<const std::uint32_t> ids,
                                      bool skip_special_tokens, std::size_t most_bytes) {
  auto text = handle.tokenizer->decode(ids, skip_special_tokens, most_bytes);
  if (text) return std::move(*text);
  // Only a decode that ran past most_bytes gives nothing; any other failure prints the ids
  // instead, so [7, 42] becomes "<7><42>".
  if (text.error().past_most_bytes) return std::nullopt;
  std::string fallback;
  format_token_ids(ids, fallback);
  return fallback;
}

std::string detokenize(const TokenizerHandle& handle, std::span<const std::uint32_t> ids,
                       bool skip_special_tokens) {
  // No text is past the largest size, so there is always one.
  return *detokenize(handle, ids, skip_special_tokens, std::numeric_limits<std::size_t>::max());
}

std::size_t token_text_size(const TokenizerHandle& handle, std::uint32_t id) {
  // An id the vocabulary lacks has no text and counts as size 0.
  const std::string* text = handle.tokenizer->id_to_token(id);
  return text == nullptr ? 0 : text->size();
}

void format_token_ids(std::span<const std::uint32_t> ids, std::string& out) {
  for (std::uint32_t id : ids) fmt::format_to(std::back_inserter(out), "<{}>", id);
}

bool is_stop_token(std::span<const std::uint32_t> stop_ids, std::uint32_t id) {
  return std::ranges::find(stop_ids, id) != stop_ids.end();
}

std::vector<std::uint32_t> byte_fallback_ids(std::string_view bytes, std::uint32_t divisor) {
  // A divisor of 0 is treated as 1 so the modulo never divides by zero; every id is then 0. Byte
  // 200 with divisor 128 gives 72.
  const std::uint32_t d = std::max<std::uint32_t>(divisor, 1);
  std::vector<std::uint32_t> ids;
  ids.reserve(bytes.size());
  for (unsigned char byte : bytes) ids.push_back(std::uint32_t{byte} % d);
  return ids;
}

}  // namespace vemo
