#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo/subword/common.hpp"
#include "vemo/subword/growth.hpp"
#include "vemo/subword/occurrences.hpp"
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

// The text cut into matching and non-matching spans, handed to visit(Span) -> Expected<void> in
// order, covering all of it; an empty text gives one empty non-matching span. Spans are found as
// they are handed on, so a long text costs no list of them; the first failure stops the walk.
// The searches are charged to `work`.
template <class Visit>
Expected<void> for_each_span(const Pattern& pattern, std::string_view text, WorkBudget& work, Visit&& visit) {
  if (text.empty()) return visit(Span{0, 0, false});
  std::size_t last = 0;
  auto add_match = [&](std::size_t begin, std::size_t end) -> Expected<void> {
    if (last != begin) {
      if (auto done = visit(Span{last, begin, false}); !done) return done;
    }
    last = end;
    return visit(Span{begin, end, true});
  };
  if (pattern.regex) {
    Regex::Matches matches(*pattern.regex, text, work);
    while (true) {
      auto match = matches.next();
      if (!match) return std::unexpected(match.error());
      if (!*match) break;
      if (auto done = add_match((*match)->first, (*match)->second); !done) return done;
    }
  } else {
    if (auto spent = work.spend(text.size(), "literal search"); !spent) return spent;
    Expected<void> done;
    for_each_occurrence(pattern.literal, text, Overlap::Skipped, [&](std::size_t at) {
      done = add_match(at, at + pattern.literal.size());
      return done.has_value();
    });
    if (!done) return done;
  }
  if (last != text.size()) return visit(Span{last, text.size(), false});
  return {};
}

// The same for a character class: every character for which is_match(c) holds is a span of
// its own.
template <class Predicate, class Visit>
Expected<void> for_each_char_span(std::string_view text, Predicate&& is_match, Visit&& visit) {
  if (text.empty()) return visit(Span{0, 0, false});
  std::size_t last = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    char32_t c = sys::decode_utf8(text, pos, length);
    if (is_match(c)) {
      if (last < pos) {
        if (auto done = visit(Span{last, pos, false}); !done) return done;
      }
      if (auto done = visit(Span{pos, pos + length, true}); !done) return done;
      last = pos + length;
    }
    pos += length;
  }
  if (last < text.size()) return visit(Span{last, text.size(), false});
  return {};
}

// The text with every match of the pattern replaced by `content`. `check_size` is asked before
// the result grows to a size (a literal's result once, at its full size; a regex's as it is
// built), and its failure stops the replacement.
Expected<std::string> replace_matches(const Pattern& pattern, std::string_view text, std::string_view content,
                                      FunctionRef<Expected<void>(std::size_t)> check_size, WorkBudget& work);

// How the matches of a split are kept.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Turns spans, given in order, into the byte ranges of the parts a split keeps, handed to
// emit(begin, end) -> Expected<void> in order (empty ones included; callers drop them). At most
// one range waits for the span after it.
class SplitRanges {
 public:
  using Emit = FunctionRef<Expected<void>(std::size_t, std::size_t)>;

  SplitRanges(SplitBehavior behavior, Emit emit) : behavior_(behavior), emit_(emit) {}
  Expected<void> add(const Span& span);
  Expected<void> finish();  // after the last span

 private:
  Expected<void> flush();

  SplitBehavior behavior_;
  Emit emit_;
  std::optional<std::pair<std::size_t, std::size_t>> pending_;
  bool previous_match_ = false;
};

}  // namespace vemo::subword
