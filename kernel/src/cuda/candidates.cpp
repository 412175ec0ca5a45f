/*
 * Tries the library names in order and returns the first that opens; when none does, the error
 * carries only the last failure, or a fixed text for an empty list.
 */
#include <string>

#include <fmt/format.h>

#include "vemo/kernel/cuda.hpp"

namespace vemo {

Result<sys::DynLib> load_first_candidate(std::span<const std::string_view> names) {
  std::string last_failure = "no candidate loaded";
  for (std::string_view name : names) {
    auto library = sys::DynLib::open(std::string(name));
    if (library) return std::move(*library);
    last_failure = fmt::format("{}: {}", name, library.error());
  }
  return fail(ErrorKind::Unsupported, "dlopen: {}", last_failure);
}

}  // namespace vemo
