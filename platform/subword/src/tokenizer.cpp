#include "vemo/subword/tokenizer.hpp"

#include "vemo/subword/unicode.hpp"

namespace vemo::subword {

Expected<Tokenizer> Tokenizer::from_parts(TokenizerParts parts) {
  Tokenizer t;
  auto added = AddedVocabulary::make(std::move(parts.added_tokens), parts.normalizers);
  if (!added) return std::unexpected(added.error());
  t.added_ = std::move(*added);
  t.normalizers_ = std::move(parts.normalizers);
  t.pre_tokenizers_ = std::move(parts.pre_tokenizers);
  t.model_ = std::move(parts.model);
  t.decoders_ = std::move(parts.decoders);
  return t;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (const AddedToken* added = added_.find_by_content(token)) return added->id;
  return model_token_to_id(model_, token);
}

Expected<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  if (!unicode::is_valid_utf8(text)) return error("the text is not valid UTF-8");
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 3 + 1);
  for (const Segment& segment : added_.split(text, false)) {
    if (segment.id) {
      ids.push_back(*segment.id);
      continue;
    }
    auto done = encode_segment(text.substr(segment.begin, segment.end - segment.begin), segment.begin == 0, ids);
    if (!done) return std::unexpected(done.error());
  }
  return ids;
}

// Normalizes one stretch between added tokens, then splits it at the added tokens that are
// matched in normalized text, pre-tokenizes what is left and runs the model on each piece.
Expected<void> Tokenizer::encode_segment(std::string_view text, bool at_origin, std::vector<std::uint32_t>& ids) const {
  if (text.empty()) return {};
  auto normalized = normalize(normalizers_, std::string(text));
  if (!normalized) return std::unexpected(normalized.error());
  std::vector<Piece> pieces;
  for (const Segment& segment : added_.split(*normalized, true)) {
    if (segment.id) {
      ids.push_back(*segment.id);
      continue;
    }
    pieces.clear();
    pieces.push_back(Piece{normalized->substr(segment.begin, segment.end - segment.begin),
                           at_origin && segment.begin == 0});
    if (auto done = pre_tokenize(pre_tokenizers_, pieces); !done) return done;
    for (const Piece& piece : pieces) {
      if (auto done = tokenize(model_, piece.text, ids); !done) return done;
    }
  }
  return {};
}

Expected<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const std::string* text = nullptr;
    if (const AddedToken* added = added_.find_by_id(id)) {
      text = &added->content;
    } else {
      text = model_id_to_token(model_, id);
    }
    if (text == nullptr) continue;
    if (skip_special_tokens) {
      const AddedToken* added = added_.find_by_content(*text);
      if (added != nullptr && added->special) continue;
    }
    tokens.push_back(*text);
  }
  if (decoders_) return decode_tokens(*decoders_, std::move(tokens));
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(tokens[i]);
  }
  return joined;
}

}  // namespace vemo::subword
