/*
 * Joins two path strings by their text alone, without any file system call.
 */
#include "vemo/sys/path.hpp"

namespace vemo::sys {

std::string join_path(std::string_view left, std::string_view right) {
  if (right.starts_with('/')) return std::string(right);
  std::string out(left);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += right;
  return out;
}

}  // namespace vemo::sys
