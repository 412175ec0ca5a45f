#include "vemo/subword/tokenizer.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

std::size_t model_vocab_size(const Model& model) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        if constexpr (requires { m.scores; }) {
          return m.scores.size();
        } else {
          return m.vocab.size();
        }
      },
      model);
}

// Gives each added token its id, in order: a text seen before keeps its id, a text of the
// model's vocabulary takes the model's id, any other text the next id after the vocabulary
// and the added ids so far. Tokens without text and exact repeats are dropped.
std::vector<AddedToken> assign_added_ids(std::vector<AddedToken> tokens, const Model& model) {
  const auto vocab_size = static_cast<std::uint32_t>(model_vocab_size(model));
  std::vector<AddedToken> kept;
  std::unordered_map<std::string, std::vector<std::size_t>, StringHash, std::equal_to<>> same_text;  // content -> kept
  std::optional<std::uint32_t> max_id;
  for (AddedToken& token : tokens) {
    if (token.content.empty()) continue;
    auto& earlier = same_text[token.content];
    bool repeat = std::any_of(earlier.begin(), earlier.end(), [&](std::size_t i) {
      const AddedToken& k = kept[i];
      return k.special == token.special && k.single_word == token.single_word && k.lstrip == token.lstrip &&
             k.rstrip == token.rstrip && k.normalized == token.normalized;
    });
    if (repeat) continue;
    if (!earlier.empty()) {
      token.id = kept[earlier.front()].id;
    } else if (auto in_model = model_token_to_id(model, token.content)) {
      token.id = *in_model;
    } else if (!max_id) {
      token.id = vocab_size;
    } else {
      token.id = (*max_id >= vocab_size || vocab_size == 0) ? *max_id + 1 : vocab_size;
    }
    earlier.push_back(kept.size());
    max_id = max_id ? std::max(*max_id, token.id) : token.id;
    kept.push_back(std::move(token));
  }
  return kept;
}

}  // namespace

Expected<Tokenizer> Tokenizer::from_parts(TokenizerParts parts) {
  Tokenizer t;
  auto added = AddedVocabulary::make(assign_added_ids(std::move(parts.added_tokens), parts.model), parts.normalizers);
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

std::expected<std::vector<std::uint32_t>, EncodeError> Tokenizer::encode(std::string_view text) const {
  if (sys::first_utf8_fault(text)) return std::unexpected(EncodeError{"the text is not valid UTF-8"});
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 3 + 1);
  PieceCache cache;
  // What the steps make for the stretches between added tokens is summed over the whole text:
  // a text cut into many short stretches gets no more room than the text.
  GrowthBound bound(text.size());
  auto done = added_.split(text, false, [&](const Segment& segment) -> Expected<void> {
    if (segment.id) {
      ids.push_back(*segment.id);
      return {};
    }
    return encode_segment(text.substr(segment.begin, segment.end - segment.begin), segment.begin == 0, cache, ids,
                          bound);
  });
  if (!done) return std::unexpected(EncodeError{done.error(), bound.passed()});
  return ids;
}

// Normalizes one stretch between added tokens, then splits it at the added tokens that are
// matched in normalized text, pre-tokenizes what is left and runs the model on each piece.
Expected<void> Tokenizer::encode_segment(std::string_view text, bool at_origin, PieceCache& cache,
                                         std::vector<std::uint32_t>& ids, GrowthBound& bound) const {
  if (text.empty()) return {};
  std::string normalized_text;
  std::string_view normalized = text;
  if (!normalizers_.empty()) {
    auto made = normalize(normalizers_, text, bound);
    if (!made) return std::unexpected(made.error());
    normalized_text = std::move(*made);
    normalized = normalized_text;
  }
  auto to_model = [&](Piece piece) { return encode_piece(piece.text, cache, ids, bound); };
  return added_.split(normalized, true, [&](const Segment& segment) -> Expected<void> {
    if (segment.id) {
      ids.push_back(*segment.id);
      return {};
    }
    Piece piece{normalized.substr(segment.begin, segment.end - segment.begin), at_origin && segment.begin == 0};
    return pre_tokenize(pre_tokenizers_, piece, to_model, bound);
  });
}

Expected<void> Tokenizer::encode_piece(std::string_view piece, PieceCache& cache, std::vector<std::uint32_t>& ids,
                                       GrowthBound& bound) const {
  // Long pieces (whole texts, for models without pre-tokenization) seldom repeat, and a text of
  // ever new pieces must not grow the cache with it.
  constexpr std::size_t kMaxCachedPiece = 64;
  constexpr std::size_t kMaxCachedPieces = std::size_t{1} << 16;
  if (piece.size() > kMaxCachedPiece) return tokenize(model_, piece, ids, bound);
  if (auto hit = cache.find(piece); hit != cache.end()) {
    // Ids beyond one a byte (only a BPE model spelling its prefix or suffix in byte tokens makes
    // them) counted when the model made them, and do so again here.
    const std::size_t count = hit->second.size();
    if (count > piece.size()) {
      if (auto fits = bound.add_extra_ids(count - piece.size(), piece.size(), "BPE model"); !fits) return fits;
    }
    ids.insert(ids.end(), hit->second.begin(), hit->second.end());
    return {};
  }
  std::size_t first = ids.size();
  if (auto done = tokenize(model_, piece, ids, bound); !done) return done;
  if (cache.size() < kMaxCachedPieces) {
    cache.emplace(std::string(piece),
                  std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end()));
  }
  return {};
}

const std::string* Tokenizer::id_to_token(std::uint32_t id) const {
  if (const AddedToken* added = added_.find_by_id(id)) return &added->content;
  return model_id_to_token(model_, id);
}

Expected<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  auto text = decode(ids, skip_special_tokens, std::numeric_limits<std::size_t>::max());
  if (!text) return error(std::move(text.error().message));
  return std::move(*text);
}

std::expected<std::string, DecodeError> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens,
                                                          std::size_t most_bytes) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const std::string* text = id_to_token(id);
    if (text == nullptr) continue;
    if (skip_special_tokens) {
      const AddedToken* added = added_.find_by_content(*text);
      if (added != nullptr && added->special) continue;
    }
    tokens.push_back(*text);
  }
  if (decoders_) return decode_tokens(*decoders_, std::move(tokens), most_bytes);
  std::size_t size = tokens.empty() ? 0 : tokens.size() - 1;
  for (const std::string& token : tokens) size += token.size();
  if (size > most_bytes) {
    return std::unexpected(DecodeError{
        fmt::format("the joined tokens would make a text of {} bytes, past the {} bytes asked for", size, most_bytes),
        true});
  }
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(tokens[i]);
  }
  return joined;
}

}  // namespace vemo::subword
