#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/subword/common.hpp"
#include "vemo/subword/regex.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

// What a Split or Replace component looks for: a literal text or a regex.
struct Pattern {
  std::string literal;                  // used when regex is null
  std::shared_ptr<const Regex> regex;

  static Pattern from_literal(std::string text) { return Pattern{std::move(text), nullptr}; }
  static Expected<Pattern> from_regex(std::string_view pattern);
};

// One stretch of a text: a match of the pattern or the text between two matches.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool is_match = false;
};

// The text cut into matching and non-matching spans, in order, covering all of it. An empty
// text gives one empty non-matching span.
Expected<std::vector<Span>> find_spans(const Pattern& pattern, std::string_view text);

// The same for a character class: every character for which is_match(c) holds is a span of
// its own.
template <class Predicate>
std::vector<Span> find_char_spans(std::string_view text, Predicate&& is_match) {
  std::vector<Span> spans;
  if (text.empty()) {
    spans.push_back(Span{0, 0, false});
    return spans;
  }
  std::size_t last = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    char32_t c = sys::decode_utf8(text, pos, length);
    if (is_match(c)) {
      if (last < pos) spans.push_back(Span{last, pos, false});
      spans.push_back(Span{pos, pos + length, true});
      last = pos + length;
    }
    pos += length;
  }
  if (last < text.size()) spans.push_back(Span{last, text.size(), false});
  return spans;
}

// The text with every match of the pattern replaced by `content`.
Expected<std::string> replace_matches(const Pattern& pattern, std::string_view text, std::string_view content);

// How the matches of a split are kept.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Byte ranges of the parts a split keeps, in order (empty ones included; callers drop them).
std::vector<std::pair<std::size_t, std::size_t>> split_ranges(const std::vector<Span>& spans,
                                                              SplitBehavior behavior);

}  // namespace vemo::subword
