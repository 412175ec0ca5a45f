#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vemo {

// Declaration order is part of the contract: the kind's number is its place here.
enum class ErrorKind : std::uint8_t {
  Io,
  Format,
  ShapeMismatch,
  Quant,
  UnsupportedFamily,
  Cloud,
  InvalidParam,
  Unsupported,
};

// The one error type below the C boundary: a kind and one owned message, nothing else.
struct EngineError {
  ErrorKind kind;
  std::string message;

  // The kind's prefix followed by the message, nothing added or trimmed.
  std::string text() const;

  // Kind Io with the platform's description of an errno value.
  static EngineError from_errno(int errnum);

  bool operator==(const EngineError&) const = default;
};

std::string_view error_prefix(ErrorKind kind);

template <class T>
using Result = std::expected<T, EngineError>;

using Status = std::expected<void, EngineError>;

// `return fail(ErrorKind::ShapeMismatch, "linear: x len {} ...", n);` reads like the message.
template <class... Args>
std::unexpected<EngineError> fail(ErrorKind kind, fmt::format_string<Args...> form,
                                  Args&&... args) {
  return std::unexpected(EngineError{kind, fmt::format(form, std::forward<Args>(args)...)});
}

inline std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected(std::move(error));
}

}  // namespace vemo
