#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vemo/subword/common.hpp"
#include "vemo/subword/models.hpp"
#include "vemo/subword/normalizers.hpp"
#include "vemo/subword/trie.hpp"

namespace vemo::subword {

// A token matched in the raw (or normalized) text before the model sees it.
struct AddedToken {
  // Given by the tokenizer when it takes the token in: the model's id of the same text, else
  // the next id after the vocabulary and the added tokens before it (ids written in a file
  // are not used).
  std::uint32_t id = 0;
  std::string content;
  bool special = false;
  bool single_word = false;  // only where no word character touches it
  bool lstrip = false;       // swallows the blanks before it
  bool rstrip = false;       // swallows the blanks after it
  bool normalized = false;   // matched in the normalized text rather than the raw text
};

// A stretch of text: either an added token or text left for the normalizer and the model.
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::uint32_t> id;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // The patterns of tokens matched in normalized text are normalized with the same steps.
  static Expected<AddedVocabulary> make(std::vector<AddedToken> tokens, const std::vector<Normalizer>& normalizers);

  const std::vector<AddedToken>& tokens() const { return tokens_; }
  const AddedToken* find_by_content(std::string_view content) const;
  const AddedToken* find_by_id(std::uint32_t id) const;

  // Splits text at the matches of the tokens matched in raw text (normalized == false) or in
  // normalized text (normalized == true): leftmost match first, the longest at one place. The
  // segments go to visit in order, as they are found; the first failure stops the split.
  Expected<void> split(std::string_view text, bool normalized, FunctionRef<Expected<void>(Segment)> visit) const;

 private:
  std::vector<AddedToken> tokens_;
  Vocab by_content_;                                          // content -> index in tokens_
  std::unordered_map<std::uint32_t, std::uint32_t, IdHash> by_id_;  // id -> index in tokens_
  ByteTrie raw_;                                              // content spelt backwards -> index
  ByteTrie normalized_;                                       // normalized content backwards -> index
};

}  // namespace vemo::subword
