#include "vemo/kernel/error.hpp"

#include <cstdlib>
#include <cstring>

namespace vemo {

// Builds error text as a kind prefix followed by the message, and I/O errors from an errno value
// with the system's description and the number.
std::string_view error_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "io: ";
    case ErrorKind::Format: return "format: ";
    case ErrorKind::ShapeMismatch: return "shape mismatch: ";
    case ErrorKind::Quant: return "quant: ";
    case ErrorKind::UnsupportedFamily: return "unsupported family: ";
    case ErrorKind::Cloud: return "cloud: ";
    case ErrorKind::InvalidParam: return "invalid param: ";
    case ErrorKind::Unsupported: return "unsupported: ";
  }
  // A kind value outside the listed enumerators aborts instead of returning an empty prefix.
  std::abort();
}

std::string EngineError::text() const {
  std::string out{error_prefix(kind)};
  out += message;
  return out;
}

EngineError EngineError::from_errno(int errnum) {
  // Filled only when strerror_r writes its text here; text then points into this buffer.
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return EngineError{ErrorKind::Io, fmt::format("{} (os error {})", text, errnum)};
}

}  // namespace vemo
