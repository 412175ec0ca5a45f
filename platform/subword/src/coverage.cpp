#include <algorithm>

#include "vemo/subword/tokenizer.hpp"

namespace vemo::subword {
namespace {

// Only a step that cannot make its text shorter keeps the bound: compositions, compatibility
// forms, case mappings (the Kelvin sign is three bytes, "k" one), stripping and most
// replacements all can.
bool keeps_length(const Normalizer& step) {
  if (std::holds_alternative<PrependNormalizer>(step)) return true;
  if (const auto* replace = std::get_if<ReplaceNormalizer>(&step)) {
    const Pattern& pattern = replace->pattern;
    return !pattern.regex && !pattern.literal.empty() && replace->content.size() >= pattern.literal.size();
  }
  return false;
}

// Steps that drop blanks, delimiters or matches lose text the ids then do not stand for.
bool keeps_text(const PreTokenizer& step) {
  if (const auto* split = std::get_if<SplitPreTokenizer>(&step)) return split->behavior != SplitBehavior::Removed;
  if (const auto* punctuation = std::get_if<PunctuationPreTokenizer>(&step))
    return punctuation->behavior != SplitBehavior::Removed;
  return std::holds_alternative<ByteLevelPreTokenizer>(step) || std::holds_alternative<MetaspacePreTokenizer>(step) ||
         std::holds_alternative<DigitsPreTokenizer>(step);
}

bool has_every_byte(const ByteTokenIds& tokens) {
  return std::ranges::none_of(tokens, [](std::uint32_t id) { return id == kNoId; });
}

bool has_every_byte_level_char(const Vocab& vocab) {
  for (int byte = 0; byte < 256; ++byte) {
    if (!vocab.find(byte_level_char(static_cast<unsigned char>(byte)))) return false;
  }
  return true;
}

// A character's unknown token stands for at most its four bytes.
constexpr std::size_t kUnknownCharBytes = 4;

// The most bytes an id the model makes for a character it has no token for stands for: a byte
// token one, an unknown token its character, a fused unknown token any run. A character BPE has
// neither for is dropped; WordPiece and WordLevel give whole words the unknown token.
std::optional<std::size_t> unknown_bytes(const Model& model, bool byte_level) {
  if (const auto* bpe = std::get_if<BpeModel>(&model)) {
    const bool plain = bpe->continuing_subword_prefix.empty() && bpe->end_of_word_suffix.empty();
    if (plain && bpe->byte_fallback && has_every_byte(bpe->byte_tokens)) return std::size_t{1};
    if (plain && byte_level && has_every_byte_level_char(bpe->vocab)) return std::size_t{1};
    if (bpe->unk_id && !bpe->fuse_unk) return kUnknownCharBytes;
    return std::nullopt;
  }
  if (const auto* unigram = std::get_if<UnigramModel>(&model)) {
    if (unigram->byte_fallback && has_every_byte(unigram->byte_tokens)) return std::size_t{1};
    return std::nullopt;
  }
  // Without an unknown token these fail, and a failed encode is one id a byte.
  if (const auto* piece = std::get_if<WordPieceModel>(&model); piece && piece->unk_id) return std::nullopt;
  if (const auto* level = std::get_if<WordLevelModel>(&model); level && level->unk_id) return std::nullopt;
  return std::size_t{1};
}

}  // namespace

std::optional<std::size_t> Tokenizer::most_bytes_per_id() const {
  if (!std::ranges::all_of(normalizers_, keeps_length) || !std::ranges::all_of(pre_tokenizers_, keeps_text))
    return std::nullopt;
  const bool byte_level = std::ranges::any_of(
      pre_tokenizers_, [](const PreTokenizer& step) { return std::holds_alternative<ByteLevelPreTokenizer>(step); });
  std::optional<std::size_t> most = unknown_bytes(model_, byte_level);
  if (!most) return std::nullopt;
  std::visit([&](const auto& m) { m.vocab.for_each([&](std::string_view text, std::uint32_t) {
                                    most = std::max(*most, text.size());
                                  }); },
             model_);
  for (const AddedToken& token : added_.tokens()) {
    if (token.lstrip || token.rstrip) return std::nullopt;
    most = std::max(*most, token.content.size());
  }
  return most;
}

}  // namespace vemo::subword
