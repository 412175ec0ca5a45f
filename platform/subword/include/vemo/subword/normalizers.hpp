#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemo/subword/common.hpp"
#include "vemo/subword/growth.hpp"
#include "vemo/subword/pattern.hpp"

namespace vemo::subword {

struct NfcNormalizer {};
struct NfdNormalizer {};
struct NfkcNormalizer {};
struct NfkdNormalizer {};
struct LowercaseNormalizer {};

struct StripNormalizer {
  bool left = true;
  bool right = true;
};

// Removes combining marks (after a decomposition has split them off).
struct StripAccentsNormalizer {};

struct ReplaceNormalizer {
  Pattern pattern;
  std::string content;
};

struct PrependNormalizer {
  std::string prepend;
};

struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};

// The character map of a converted sentencepiece model: a double-array trie from UTF-8 keys
// to offsets of NUL-terminated replacements.
struct PrecompiledNormalizer {
  std::vector<std::uint32_t> trie;
  std::string replacements;

  static Expected<PrecompiledNormalizer> from_base64(std::string_view text);
};

using Normalizer = std::variant<NfcNormalizer, NfdNormalizer, NfkcNormalizer, NfkdNormalizer, LowercaseNormalizer,
                                StripNormalizer, StripAccentsNormalizer, ReplaceNormalizer, PrependNormalizer,
                                BertNormalizer, PrecompiledNormalizer>;

// Applies the steps in order (a sequence in the file is flattened into its steps). A step that
// would make the text longer than `bound` allows fails, before it allocates that text.
Expected<std::string> normalize(const std::vector<Normalizer>& steps, std::string_view text, GrowthBound& bound);

// The same, bounded relative to `text`.
Expected<std::string> normalize(const std::vector<Normalizer>& steps, std::string_view text);

}  // namespace vemo::subword
