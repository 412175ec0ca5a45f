#pragma once

#include <string>
#include <string_view>

namespace vemo::sys {

// Joins two path parts by this platform's rules: "/" between them unless the left part is
// empty or already ends in "/"; an absolute right part replaces the left one. An empty right
// part leaves a trailing separator ("a" + "" is "a/").
std::string join_path(std::string_view left, std::string_view right);

}  // namespace vemo::sys
