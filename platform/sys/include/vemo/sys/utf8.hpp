#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::sys {

void append_utf8(std::string& out, char32_t code);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Where a text stops being UTF-8: the start of the first bad sequence and the length of its
// valid prefix plus the offending byte; length 0 when the text ends inside the sequence.
struct Utf8Fault {
  std::size_t index;
  std::size_t length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// Valid UTF-8 without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vemo::sys
