#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vemo/subword/common.hpp"
#include "vemo/subword/growth.hpp"

// Character-level helpers over UTF-8 text. Every function that takes text expects valid UTF-8
// (the tokenizer checks its input once at the door). Decoding, encoding and white space are
// vemo/sys/utf8.hpp's.
namespace vemo::subword::unicode {

// Byte offset of the start of the character that ends at `end` (end > 0).
inline std::size_t previous_char_start(std::string_view text, std::size_t end) {
  std::size_t pos = end - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// Character classes as the format defines them.
bool is_alphanumeric(char32_t c);       // letters and numbers
bool is_numeric(char32_t c);            // Nd, Nl, No
bool is_punctuation(char32_t c);        // P*
bool is_ascii_punctuation(char32_t c);  // !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~
bool is_other(char32_t c);              // Cc, Cf, Cs, Co (unassigned code points do not count)
bool is_word_char(char32_t c);          // \w: alphabetic, marks, decimal digits, connectors, joiners
bool is_mark(char32_t c);               // M*
bool is_mark_nonspacing(char32_t c);    // Mn

// Full lowercase mapping, character by character (no context rules).
std::string to_lowercase(std::string_view text);
// The same, asking `check_size` before the result grows to a size.
Expected<std::string> to_lowercase(std::string_view text, SizeCheck check_size);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };
// The text in a normal form. `check_size` is asked before the result grows to a size, and its
// failure stops the normalization.
Expected<std::string> normalize(std::string_view text, NormalForm form, SizeCheck check_size);
Expected<std::string> normalize(std::string_view text, NormalForm form);

// The extended grapheme clusters of a text, one at a time.
class Graphemes {
 public:
  explicit Graphemes(std::string_view text) : text_(text) {}
  // The next cluster, or an empty view once the text is done.
  std::string_view next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;     // start of the next cluster
  std::int32_t state_ = 0;  // of the break rules, carried across clusters
};

}  // namespace vemo::subword::unicode
