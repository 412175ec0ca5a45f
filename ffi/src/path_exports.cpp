// The exports that only look at names: is a reference a local path, and where does a host
// keep a model's files.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "frame.hpp"
#include "vemo/sys/path.hpp"
#include "vemo_ffi.h"

namespace vemo::ffi {
namespace {

// An environment value that is set and valid UTF-8; empty values count.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!check_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> cache_base() {
  if (auto home = env_text("VEMO_COMPUTE_HOME"); home && !home->empty()) return std::string(*home);
  if (auto profile = env_text("USERPROFILE")) return sys::join_path(*profile, ".vadurovevuv");
  return std::nullopt;
}

}  // namespace
}  // namespace vemo::ffi

using namespace vemo::ffi;

extern "C" int32_t vemo_is_local_path(const char* text) noexcept {
  clear_last_error();
  auto arg = c_str_arg(text);
  if (!arg) {
    set_last_error(arg.error());
    return -1;
  }
  if (arg->find('/') != std::string_view::npos || arg->find('\\') != std::string_view::npos) return 1;
  struct stat info;
  return ::stat(text, &info) == 0 ? 1 : 0;
}

extern "C" const char* vemo_model_cache_dir(const char* model_id) noexcept {
  clear_last_error();
  auto id = c_str_arg(model_id);
  if (!id) {
    set_last_error(id.error());
    return nullptr;
  }
  auto base = cache_base();
  if (!base) {
    set_last_error("could not resolve home directory");
    return nullptr;
  }
  const std::string folder = vemo::sys::join_path(vemo::sys::join_path(*base, "models"), *id);
  ThreadText& slot = cache_dir_slot();
  store_thread_text(slot, folder);
  return slot.get();
}
