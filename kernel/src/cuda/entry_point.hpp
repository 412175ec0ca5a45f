#pragma once

#include "vemo/kernel/error.hpp"
#include "vemo/sys/dynlib.hpp"

namespace vemo {

// A named entry point of a loaded library as a typed function pointer; a missing one is
// Unsupported with the loader's own text.
template <class Fn>
Result<Fn> entry_point(const sys::DynLib& library, const char* name) {
  auto address = library.symbol(name);
  if (!address) return fail(ErrorKind::Unsupported, "{}", address.error());
  return reinterpret_cast<Fn>(*address);
}

}  // namespace vemo
