#pragma once

#include <expected>
#include <string>

namespace vemo::sys {

// A shared library loaded by file name, unloaded when the handle is closed or destroyed.
// Failures carry the loader's own text.
class DynLib {
 public:
  DynLib() = default;
  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib();

  // A name without a slash goes through the loader's search path. All symbols are bound at
  // once and kept local to the library.
  static std::expected<DynLib, std::string> open(const std::string& file_name);

  std::expected<void*, std::string> symbol(const char* name) const;

  // Unloads now (the outcome is ignored); a closed or empty handle does nothing.
  void close() noexcept;

  bool is_open() const { return handle_ != nullptr; }

 private:
  explicit DynLib(void* handle) : handle_(handle) {}

  void* handle_ = nullptr;
};

}  // namespace vemo::sys
