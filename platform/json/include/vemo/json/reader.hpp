#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vemo/json/value.hpp"

namespace vemo::json {

inline constexpr int kMaxDepth = 127;

// A reading failure: the reader's message and where reading stopped (line from 1; column =
// bytes of that line up to and including the byte where reading stopped).
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line> column <column>"
  std::string text() const;
};

// Reads one whole JSON text: one value, blanks around it, nothing else.
std::expected<Value, ReadError> parse(std::string_view text);

}  // namespace vemo::json
