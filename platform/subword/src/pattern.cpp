#include "vemo/subword/pattern.hpp"

#include <algorithm>

namespace vemo::subword {

Expected<Pattern> Pattern::from_regex(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  if (!regex) return std::unexpected(regex.error());
  return Pattern{std::string(), *regex};
}

Expected<std::vector<Span>> find_spans(const Pattern& pattern, std::string_view text) {
  std::vector<Span> spans;
  if (text.empty()) {
    spans.push_back(Span{0, 0, false});
    return spans;
  }
  std::size_t last = 0;
  auto add_match = [&](std::size_t begin, std::size_t end) {
    if (last != begin) spans.push_back(Span{last, begin, false});
    spans.push_back(Span{begin, end, true});
    last = end;
  };
  if (pattern.regex) {
    auto matches = pattern.regex->find_all(text);
    if (!matches) return std::unexpected(matches.error());
    for (auto [begin, end] : *matches) add_match(begin, end);
  } else if (!pattern.literal.empty()) {
    std::size_t from = 0;
    while (from <= text.size()) {
      std::size_t found = text.find(pattern.literal, from);
      if (found == std::string_view::npos) break;
      add_match(found, found + pattern.literal.size());
      from = found + pattern.literal.size();
    }
  }
  if (last != text.size()) spans.push_back(Span{last, text.size(), false});
  return spans;
}

Expected<std::string> replace_matches(const Pattern& pattern, std::string_view text, std::string_view content) {
  auto spans = find_spans(pattern, text);
  if (!spans) return std::unexpected(spans.error());
  std::string out;
  out.reserve(text.size());
  for (const Span& s : *spans) {
    if (s.is_match) {
      out.append(content);
    } else {
      out.append(text.substr(s.begin, s.end - s.begin));
    }
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> split_ranges(const std::vector<Span>& spans,
                                                              SplitBehavior behavior) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(spans.size());
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const Span& s : spans) {
        if (!s.is_match) ranges.emplace_back(s.begin, s.end);
      }
      break;
    case SplitBehavior::Isolated:
      for (const Span& s : spans) ranges.emplace_back(s.begin, s.end);
      break;
    case SplitBehavior::Contiguous: {
      bool previous_match = false;
      for (const Span& s : spans) {
        if (s.is_match == previous_match && !ranges.empty()) {
          ranges.back().second = s.end;
        } else {
          ranges.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const Span& s : spans) {
        if (s.is_match && !previous_match && !ranges.empty()) {
          ranges.back().second = s.end;
        } else {
          ranges.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous_match = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !ranges.empty()) {
          ranges.back().first = it->begin;
        } else {
          ranges.emplace_back(it->begin, it->end);
        }
        previous_match = it->is_match;
      }
      std::reverse(ranges.begin(), ranges.end());
      break;
    }
  }
  return ranges;
}

}  // namespace vemo::subword
