/*
 * Searches the whole text with Oniguruma again from each resume point and collects the byte spans
 * of successive matches. After a match, the next search starts at its end. An empty match at the
 * spot where the previous match ended is dropped, and the start moves on by one UTF-8 character. A
 * pattern that fails to compile gives no spans.
 */
#include "whole_text_search.hpp"

#include <oniguruma.h>

#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

Spans whole_text_matches(const std::string& pattern, std::string_view text) {
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  if (onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info) !=
      ONIG_NORMAL) {
    // A compile failure returns an empty list, which looks the same as a pattern with no matches.
    return {};
  }
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  Spans spans;
  std::size_t from = 0;
  while (from <= text.size()) {
    // The range starts at `from`, but the string bounds stay the whole text, so anchors and
    // lookarounds see the characters before `from`.
    if (onig_search(regex, begin, end, begin + from, end, region, ONIG_OPTION_NONE) < 0) break;
    const auto match = std::pair{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
    // For example, after the span [0,3) an empty match at 3 is dropped, and the search resumes at
    // 3 plus the byte length of the character there.
    if (match.first == match.second && !spans.empty() && spans.back().second == match.second) {
      // At the end of the text there is no character to step over, so the loop stops.
      if (from >= text.size()) break;
      from += sys::utf8_length_at(text, from);
      continue;
    }
    spans.push_back(match);
    from = match.second;
  }
  onig_region_free(region, 1);
  onig_free(regex);
  return spans;
}

}  // namespace vemo::subword
