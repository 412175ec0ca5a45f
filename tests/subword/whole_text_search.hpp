#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::subword {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The matches the regex engine finds searching the whole text each time, an empty match where
// the last one ended passed over by a character. (Apart from the tests that use it: the engine's
// header and the test framework's both name a struct of the C library's regex interface.)
Spans whole_text_matches(const std::string& pattern, std::string_view text);

}  // namespace vemo::subword
