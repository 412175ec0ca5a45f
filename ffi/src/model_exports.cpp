// Opaque model handles: a heap-held Model owned by the host until it is destroyed.

#include "frame.hpp"
#include "vemo/inference/model.hpp"
#include "vemo_ffi.h"

using namespace vemo::ffi;

// The returned Model is owned by the host until vemo_model_destroy; NULL means the last error says
// why, whether the path was not valid UTF-8 or loading failed.
extern "C" vemo_model_t vemo_model_init(const char* path) noexcept {
  clear_last_error();
  auto text = c_str_arg(path);
  if (!text) {
    set_last_error(text.error());
    return nullptr;
  }
  vemo::LoadRequest request = vemo::default_load_request();
  request.path = std::filesystem::path(std::string(*text));
  auto model = vemo::load_model(std::move(request));
  if (!model) {
    set_last_error(error_text(model.error()));
    return nullptr;
  }
  return new vemo::Model(std::move(*model));
}

extern "C" void vemo_model_destroy(vemo_model_t model) noexcept {
  clear_last_error();
  // Deleting a null pointer does nothing, so a null handle is accepted.
  delete static_cast<vemo::Model*>(model);
}
