/*
 * Turns a CUDA status into an Unsupported error named after the failing operation, using the
 * runtime's message text when it gives one, else the raw status number.
 */
#include <fmt/format.h>

#include "vemo/sys/utf8.hpp"
#include "vemo/kernel/cuda.hpp"

namespace vemo {

EngineError cuda_status_error(cuda_api::GetErrorStringFn get_error_string, int status,
                              std::string_view op) {
  if (const char* text = get_error_string(status); text != nullptr) {
    return EngineError{ErrorKind::Unsupported, fmt::format("{}: {}", op, sys::utf8_lossy(text))};
  }
  return EngineError{ErrorKind::Unsupported, fmt::format("{} cuda status={}", op, status)};
}

}  // namespace vemo
