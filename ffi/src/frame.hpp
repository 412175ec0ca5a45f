#pragma once

// What every export shares: the per-thread text slots, argument reading, result writing.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vemo/json/value.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo::ffi {

// A library-owned NUL-terminated text held by one thread.
using ThreadText = std::unique_ptr<char[]>;

ThreadText& last_error_slot();
ThreadText& cache_dir_slot();

// Replaces the slot's text; the old one is blanked before it is freed so that a stale
// pointer kept by a host reads as empty rather than as freed memory.
void store_thread_text(ThreadText& slot, std::string_view text);

void clear_last_error();
// A message holding a NUL byte cannot be handed out as a C text; it is stored as "error".
void set_last_error(std::string_view message);

// Stores the message and gives the failure status of an integer export.
int fail_status(std::string_view message);

// Borrows a C text argument after checking that it is valid UTF-8; the error is the message
// to store.
std::expected<std::string_view, std::string> c_str_arg(const char* text);

// Checks UTF-8 and describes the first fault as the C text reader words it.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// Copies text and a NUL into the caller's buffer, or sets the last error and leaves the
// buffer untouched.
int write_output(char* out, std::size_t capacity, std::string_view text);

std::string error_text(const EngineError& error);
std::string json_text(const json::Value& value);

}  // namespace vemo::ffi
