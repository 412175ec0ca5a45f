#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "vemo/subword/common.hpp"
#include "vemo/subword/pattern.hpp"
#include "vemo/subword/pre_tokenizers.hpp"

namespace vemo::subword {

// Turns byte-level characters back into bytes (ill-formed UTF-8 becomes U+FFFD).
struct ByteLevelDecoder {};

struct MetaspaceDecoder {
  char32_t replacement = U'\u2581';
  PrependScheme prepend_scheme = PrependScheme::Always;
};

struct WordPieceDecoder {
  std::string prefix = "##";
  bool cleanup = true;
};

struct BpeDecoder {
  std::string suffix = "</w>";
};

// Runs of <0xNN> tokens become the text of their bytes.
struct ByteFallbackDecoder {};

// Joins all tokens into one.
struct FuseDecoder {};

struct StripDecoder {
  char32_t content = U' ';
  std::size_t start = 0;
  std::size_t stop = 0;
};

struct ReplaceDecoder {
  Pattern pattern;
  std::string content;
};

struct CtcDecoder {
  std::string pad_token = "<pad>";
  std::string word_delimiter_token = "|";
  bool cleanup = true;
};

using Decoder = std::variant<ByteLevelDecoder, MetaspaceDecoder, WordPieceDecoder, BpeDecoder, ByteFallbackDecoder,
                             FuseDecoder, StripDecoder, ReplaceDecoder, CtcDecoder>;

// Runs the steps over the token texts in order (a sequence in the file is flattened into its
// steps) and joins what is left. A step that would make the tokens longer than a bound relative to
// their length at the start fails (see GrowthBound).
Expected<std::string> decode_tokens(const std::vector<Decoder>& steps, std::vector<std::string> tokens);

// Why a decode failed. Past the most bytes asked for, a step would have built a text longer than
// the caller can take.
struct DecodeError {
  std::string message;
  bool past_most_bytes = false;
};

// The same, also failing before any step builds a text of more than `most_bytes`.
std::expected<std::string, DecodeError> decode_tokens(const std::vector<Decoder>& steps,
                                                      std::vector<std::string> tokens, std::size_t most_bytes);

}  // namespace vemo::subword
