#include "vemo/subword/pattern.hpp"

#include <algorithm>

namespace vemo::subword {

Expected<Pattern> Pattern::from_regex(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  if (!regex) return std::unexpected(regex.error());
  return Pattern{std::string(), *regex};
}

Expected<std::string> replace_matches(const Pattern& pattern, std::string_view text, std::string_view content,
                                      FunctionRef<Expected<void>(std::size_t)> check_size, WorkBudget& work) {
  // A literal's matches are counted first, so that the result is checked and allocated once at
  // its size; a regex's result is checked as it grows.
  std::size_t size = text.size();
  const bool counted = !pattern.regex;
  if (counted) {
    if (auto spent = work.spend(text.size(), "literal search"); !spent) return std::unexpected(spent.error());
    for_each_occurrence(pattern.literal, text, Overlap::Skipped, [&](std::size_t) {
      size = size - pattern.literal.size() + content.size();
      return true;
    });
  }
  if (auto fits = check_size(size); !fits) return std::unexpected(fits.error());
  std::string out;
  out.reserve(size);
  auto append = [&](std::string_view part) -> Expected<void> {
    if (!counted) {
      if (auto fits = check_size(out.size() + part.size()); !fits) return fits;
    }
    out.append(part);
    return {};
  };
  auto done = for_each_span(pattern, text, work, [&](const Span& s) -> Expected<void> {
    return append(s.is_match ? content : text.substr(s.begin, s.end - s.begin));
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Expected<void> SplitRanges::flush() {
  if (!pending_) return {};
  auto [begin, end] = *pending_;
  pending_.reset();
  return emit_(begin, end);
}

Expected<void> SplitRanges::add(const Span& s) {
  switch (behavior_) {
    case SplitBehavior::Removed:
      return s.is_match ? Expected<void>{} : emit_(s.begin, s.end);
    case SplitBehavior::Isolated:
      return emit_(s.begin, s.end);
    case SplitBehavior::Contiguous:
    case SplitBehavior::MergedWithPrevious: {
      // A span joins the range before it when both are matches or both are not (Contiguous),
      // or when it is a match after a non-match (MergedWithPrevious).
      const bool joins = behavior_ == SplitBehavior::Contiguous ? s.is_match == previous_match_
                                                                  : s.is_match && !previous_match_;
      previous_match_ = s.is_match;
      if (joins && pending_) {
        pending_->second = s.end;
        return {};
      }
      auto done = flush();
      pending_ = std::pair{s.begin, s.end};
      return done;
    }
    case SplitBehavior::MergedWithNext: {
      // A match waits: a non-match after it joins it, anything else leaves it alone.
      if (pending_ && !s.is_match) {
        pending_->second = s.end;
        return flush();
      }
      auto done = flush();
      if (s.is_match) {
        pending_ = std::pair{s.begin, s.end};
        return done;
      }
      if (!done) return done;
      return emit_(s.begin, s.end);
    }
  }
  return {};
}

Expected<void> SplitRanges::finish() { return flush(); }

}  // namespace vemo::subword
