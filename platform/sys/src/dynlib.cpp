#include "vemo/sys/dynlib.hpp"

#include <dlfcn.h>

#include <utility>

namespace vemo::sys {
namespace {

// dlerror() keeps one text per thread; read it right after the failing call.
std::string last_loader_error(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

DynLib::DynLib(DynLib&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynLib::~DynLib() { close(); }

std::expected<DynLib, std::string> DynLib::open(const std::string& file_name) {
  dlerror();
  void* handle = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(last_loader_error("cannot load library"));
  return DynLib(handle);
}

std::expected<void*, std::string> DynLib::symbol(const char* name) const {
  if (handle_ == nullptr) return std::unexpected(std::string("library not loaded"));
  dlerror();
  void* address = dlsym(handle_, name);
  // A null address is unusable to every caller, even when the loader reports no error.
  if (address == nullptr) {
    return std::unexpected(last_loader_error("symbol resolves to a null address"));
  }
  return address;
}

void DynLib::close() noexcept {
  if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace vemo::sys
