#pragma once

#include <expected>
#include <string>

namespace vemo::subword {

// Every fallible operation of the library returns its value or a message that says what went
// wrong; callers wrap the message into their own error type.
template <class T>
using Expected = std::expected<T, std::string>;

inline std::unexpected<std::string> error(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace vemo::subword
