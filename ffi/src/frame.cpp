/*
 * Keeps two per-thread text slots, the last error and the cache folder handed to a host, and the
 * argument and result steps the exports share. An export starts with clear_last_error, checks its
 * C text arguments as UTF-8 through c_str_arg, reports failure through fail_status or
 * set_last_error, and copies its result into the caller's buffer with write_output. A pointer
 * handed out from a slot stays valid until that thread next stores into the same slot.
 */
#include "frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "vemo/json/writer.hpp"
#include "vemo/sys/utf8.hpp"
#include "vemo_ffi.h"

namespace vemo::ffi {

ThreadText& last_error_slot() {
  thread_local ThreadText slot;
  return slot;
}

ThreadText& cache_dir_slot() {
  thread_local ThreadText slot;
  return slot;
}

// A view with null data, as clear_last_error passes, leaves the slot null, so vemo_last_error then
// returns NULL; an empty view with data stores an empty text.
void store_thread_text(ThreadText& slot, std::string_view text) {
  ThreadText fresh;
  if (text.data() != nullptr) {
    fresh = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::memcpy(fresh.get(), text.data(), text.size());
    fresh[text.size()] = '\0';
  }
  if (slot) slot[0] = '\0';
  slot = std::move(fresh);
}

void clear_last_error() { store_thread_text(last_error_slot(), std::string_view{}); }

void set_last_error(std::string_view message) {
  if (message.find('\0') != std::string_view::npos) message = "error";
  store_thread_text(last_error_slot(), message);
}

int fail_status(std::string_view message) {
  set_last_error(message);
  return -1;
}

std::expected<void, std::string> check_utf8(std::string_view bytes) {
  const auto fault = sys::first_utf8_fault(bytes);
  if (!fault) return {};
  if (fault->length == 0)
    return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", fault->index));
  return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index));
}

std::expected<std::string_view, std::string> c_str_arg(const char* text) {
  if (text == nullptr) return std::unexpected(std::string("null string"));
  std::string_view view(text);
  if (auto ok = check_utf8(view); !ok) return std::unexpected(std::move(ok.error()));
  return view;
}

// For the text "ok" the buffer needs 3 bytes; with a capacity of 2 the call fails with "need 3,
// have 2".
int write_output(char* out, std::size_t capacity, std::string_view text) {
  if (out == nullptr || capacity == 0) {
    set_last_error("null output buffer");
    return -1;
  }
  // A text of SIZE_MAX bytes cannot exist, so the +1 cannot wrap.
  if (text.size() + 1 > capacity) {
    set_last_error(fmt::format("output buffer too small: need {}, have {}", text.size() + 1, capacity));
    return -1;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

std::string error_text(const EngineError& error) { return error.text(); }

std::string json_text(const json::Value& value) { return json::write(value); }

}  // namespace vemo::ffi

extern "C" const char* vemo_last_error(void) noexcept {
  // Reads the slot only: asking for the error must not clear it.
  return vemo::ffi::last_error_slot().get();
}
