#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vemo::subword {

// Whether an occurrence may begin inside the one before it.
enum class Overlap { Included, Skipped };

// Calls found(at) -> bool for the places where `pattern` (not empty) occurs in `text`, in order,
// until it returns false. With Overlap::Skipped each occurrence begins at or after the end of
// the one before, leftmost first, as a replacement reads them. A long pattern that occurs at
// many places close together would cost their product if each place were compared anew, so
// long ones are found in time linear in both (Knuth-Morris-Pratt); short ones, as real files
// have, by the library's faster search.
template <class Found>
void for_each_occurrence(std::string_view pattern, std::string_view text, Overlap overlap, Found&& found) {
  if (pattern.empty() || pattern.size() > text.size()) return;
  const std::size_t step = overlap == Overlap::Included ? 1 : pattern.size();
  constexpr std::size_t kComparedAnew = 64;  // bytes
  if (pattern.size() <= kComparedAnew) {
    for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + step)) {
      if (!found(at)) return;
    }
    return;
  }
  // border[k]: the length of the longest proper border of pattern[0, k + 1).
  std::vector<std::uint32_t> border(pattern.size(), 0);
  for (std::size_t k = 1, length = 0; k < pattern.size(); ++k) {
    while (length > 0 && pattern[k] != pattern[length]) length = border[length - 1];
    if (pattern[k] == pattern[length]) ++length;
    border[k] = static_cast<std::uint32_t>(length);
  }
  for (std::size_t i = 0, length = 0; i < text.size(); ++i) {
    while (length > 0 && text[i] != pattern[length]) length = border[length - 1];
    if (text[i] == pattern[length]) ++length;
    if (length == pattern.size()) {
      if (!found(i + 1 - length)) return;
      length = overlap == Overlap::Included ? border[length - 1] : 0;
    }
  }
}

}  // namespace vemo::subword
