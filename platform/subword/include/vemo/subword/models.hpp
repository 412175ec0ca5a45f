#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vemo/subword/common.hpp"
#include "vemo/subword/growth.hpp"
#include "vemo/subword/trie.hpp"
#include "vemo/subword/vocab.hpp"

namespace vemo::subword {

// Ids of the byte tokens "<0x00>" to "<0xFF>"; kNoId where the vocabulary has none.
inline constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
using ByteTokenIds = std::array<std::uint32_t, 256>;
ByteTokenIds find_byte_tokens(const Vocab& vocab);

struct BpeModel {
  Vocab vocab;
  MergeTable merges;
  std::optional<std::string> unk_token;
  std::optional<std::uint32_t> unk_id;  // of unk_token, when the vocabulary has it
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  // A character's token with the prefix before it, the suffix after it, or both, keyed by the
  // character alone: the prefix and suffix may be long, and are not spelt out for every character.
  using CharIds = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;
  CharIds continuing_chars;
  CharIds ending_chars;
  CharIds continuing_ending_chars;
  bool prefix_has_byte_tokens = false;  // every byte of the prefix has a byte token
  bool suffix_has_byte_tokens = false;
  bool fuse_unk = false;
  bool byte_fallback = false;
  ByteTokenIds byte_tokens{};
  bool ignore_merges = false;
  // Long pieces of sentencepiece-style vocabularies are merged word by word (a word starts at a
  // "▁" after another character) when no merge can join two words: every token that holds a
  // "▁" after another character is listed here, and cuts inside an occurrence of one are
  // skipped.
  bool split_words = false;
  std::vector<std::string> split_exceptions;
  // Words of at least this many symbols keep their merge candidates by rank rather than in one
  // heap: the same merges in the same order, at a pass a rank rather than a heap operation a
  // candidate.
  std::size_t rank_queue_from = 512;

  // Builds the merge table; merges are (left, right) token texts in rank order.
  static Expected<BpeModel> make(Vocab vocab, const std::vector<std::pair<std::string_view, std::string_view>>& merges,
                                 std::optional<std::string> unk_token, std::string continuing_subword_prefix,
                                 std::string end_of_word_suffix, bool fuse_unk, bool byte_fallback,
                                 bool ignore_merges);
};

struct WordPieceModel {
  Vocab vocab;
  std::string unk_token = "[UNK]";
  std::optional<std::uint32_t> unk_id;  // of unk_token, when the vocabulary has it
  std::string continuing_subword_prefix = "##";
  std::size_t max_input_chars_per_word = 100;
  ByteTrie words;                   // every token -> its id
  ByteTrie continuations_backwards;  // tokens that start with the prefix, without it, spelt backwards

  static WordPieceModel make(Vocab vocab, std::string unk_token, std::string continuing_subword_prefix,
                             std::size_t max_input_chars_per_word);
};

struct WordLevelModel {
  Vocab vocab;
  std::string unk_token;
  std::optional<std::uint32_t> unk_id;  // of unk_token, when the vocabulary has it
};

struct UnigramModel {
  Vocab vocab;
  std::vector<double> scores;  // id -> log probability
  ByteTrie trie;
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  ByteTokenIds byte_tokens{};
  double min_score = 0.0;

  static Expected<UnigramModel> make(const std::vector<std::pair<std::string_view, double>>& pieces,
                                     std::optional<std::uint32_t> unk_id, bool byte_fallback);
};

using Model = std::variant<BpeModel, WordPieceModel, WordLevelModel, UnigramModel>;

// Appends the ids of one pre-tokenized piece. The work is charged to the text's budget as it is
// done, and ids beyond one per byte of the piece (a continuing prefix or end-of-word suffix spelt
// in byte tokens) count as growth of the text before they are made.
Expected<void> tokenize(const Model& model, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound);
Expected<void> tokenize(const BpeModel& model, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound);
Expected<void> tokenize(const WordPieceModel& model, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound);
Expected<void> tokenize(const WordLevelModel& model, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound);
Expected<void> tokenize(const UnigramModel& model, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound);

std::optional<std::uint32_t> model_token_to_id(const Model& model, std::string_view token);
const std::string* model_id_to_token(const Model& model, std::uint32_t id);

}  // namespace vemo::subword
