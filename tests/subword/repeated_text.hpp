/*
 * Builds the string of a piece of text repeated a given number of times, for tests that need long
 * inputs.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::subword {

// `text` n times over.
inline std::string times(std::size_t n, std::string_view text) {
  std::string out;
  // Reserving all n * text.size() bytes first means no append has to reallocate.
  out.reserve(n * text.size());
  for (std::size_t i = 0; i < n; ++i) out.append(text);
  return out;
}

}  // namespace vemo::subword
