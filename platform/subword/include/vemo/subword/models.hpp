#pragma once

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
#include "vemo/subword/trie.hpp"

namespace vemo::subword {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Token text -> id; lookups take string views without building strings.
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// Id -> token text for a vocabulary whose ids may have gaps.
std::vector<std::string> invert_vocab(const Vocab& vocab);

struct BpeMerge {
  std::uint32_t rank = 0;
  std::uint32_t new_id = 0;
};

struct BpeModel {
  Vocab vocab;
  std::vector<std::string> id_to_token;
  // (left id, right id) packed as left << 32 | right.
  std::unordered_map<std::uint64_t, BpeMerge> merges;
  std::optional<std::string> unk_token;
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;

  // Builds the merge table; merges are (left, right) token texts in rank order.
  static Expected<BpeModel> make(Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges,
                                 std::optional<std::string> unk_token, std::string continuing_subword_prefix,
                                 std::string end_of_word_suffix, bool fuse_unk, bool byte_fallback,
                                 bool ignore_merges);
};

struct WordPieceModel {
  Vocab vocab;
  std::vector<std::string> id_to_token;
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  std::size_t max_input_chars_per_word = 100;
};

struct WordLevelModel {
  Vocab vocab;
  std::vector<std::string> id_to_token;
  std::string unk_token;
};

struct UnigramModel {
  std::vector<std::pair<std::string, double>> pieces;  // id -> (text, log probability)
  Vocab vocab;
  ByteTrie trie;
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  double min_score = 0.0;

  static Expected<UnigramModel> make(std::vector<std::pair<std::string, double>> pieces,
                                     std::optional<std::uint32_t> unk_id, bool byte_fallback);
};

using Model = std::variant<BpeModel, WordPieceModel, WordLevelModel, UnigramModel>;

// Appends the ids of one pre-tokenized piece.
Expected<void> tokenize(const Model& model, std::string_view piece, std::vector<std::uint32_t>& ids);
Expected<void> tokenize(const BpeModel& model, std::string_view piece, std::vector<std::uint32_t>& ids);
Expected<void> tokenize(const WordPieceModel& model, std::string_view piece, std::vector<std::uint32_t>& ids);
Expected<void> tokenize(const WordLevelModel& model, std::string_view piece, std::vector<std::uint32_t>& ids);
Expected<void> tokenize(const UnigramModel& model, std::string_view piece, std::vector<std::uint32_t>& ids);

std::optional<std::uint32_t> model_token_to_id(const Model& model, std::string_view token);
const std::string* model_id_to_token(const Model& model, std::uint32_t id);

}  // namespace vemo::subword
