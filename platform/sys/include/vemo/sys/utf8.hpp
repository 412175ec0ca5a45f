#pragma once

#include <string>
#include <string_view>

namespace vemo::sys {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Valid UTF-8 without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vemo::sys
