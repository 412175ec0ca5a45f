// Chat completion: messages JSON in, one fixed-shape result object out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frame.hpp"
#include "requests.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/inference/chat.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/json/reader.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo_ffi.h"

namespace vemo::ffi {
namespace {

// Reads an optional C text argument: NULL is absent, anything else must be UTF-8.
std::expected<std::optional<std::string_view>, std::string> optional_arg(const char* text) {
  if (text == nullptr) return std::optional<std::string_view>{};
  auto arg = c_str_arg(text);
  if (!arg) return std::unexpected(std::move(arg.error()));
  return std::optional<std::string_view>{*arg};
}

// The reader's trees of the three texts, one at a time at most but weighed together, and each
// message's strings copied out of its tree.
std::uint64_t request_need(std::string_view messages, std::optional<std::string_view> options,
                           std::optional<std::string_view> tools) {
  std::uint64_t need = shape::saturating_add(json_read_need(messages, sizeof(ChatMessage)), messages.size());
  if (options) need = shape::saturating_add(need, json_read_need(*options));
  if (tools) need = shape::saturating_add(need, json_read_need(*tools));
  return need;
}

std::size_t text_size(std::optional<std::string_view> text) { return text ? text->size() : 0; }

// The reply the call can hold: the result holds the reply and more, so a reply as long as the
// buffer (less its NUL) can never be written; but a host may learn the size it needs from a small
// buffer first ("output buffer too small: need N"), so replies up to kReplyAllowance are made
// whatever the buffer. Past both, the reply fails before its text is built.
constexpr std::size_t kReplyAllowance = std::size_t{8} << 20;

std::size_t max_reply_bytes(std::size_t capacity) {
  return std::max(capacity == 0 ? 0 : capacity - 1, kReplyAllowance);
}

int complete_impl(vemo_model_t handle, const char* messages_text, const char* options_text, const char* tools_text,
                  char* out, std::size_t capacity, vemo_text_callback on_text, void* user_data) {
  clear_last_error();
  if (handle == nullptr) return fail_status("null model");
  Model& model = *static_cast<Model*>(handle);

  auto messages_arg = c_str_arg(messages_text);
  if (!messages_arg) return fail_status(messages_arg.error());
  auto options_arg = optional_arg(options_text);
  if (!options_arg) return fail_status(options_arg.error());
  auto tools_arg = optional_arg(tools_text);
  if (!tools_arg) return fail_status(tools_arg.error());

  // The request's JSON and the copies taken from it are weighed before they are read; the tree
  // of the messages is let go once they are copied out of it.
  auto request = reserve_memory_need(
      fmt::format("a request of {} bytes", messages_arg->size() + text_size(*options_arg) + text_size(*tools_arg)),
      request_need(*messages_arg, *options_arg, *tools_arg));
  if (!request) return fail_status(error_text(request.error()));
  auto messages_json = json::parse(*messages_arg);
  if (!messages_json) return fail_status(messages_json.error().text());
  const json::Array* items = messages_json->as_array();
  if (items == nullptr) return fail_status("messages must be a JSON array");
  const std::vector<ChatMessage> messages = chat_messages(*items);
  *messages_json = json::Value();

  // Tools are checked for their type and otherwise unused.
  if (*tools_arg && !(*tools_arg)->empty()) {
    auto tools = json::parse(**tools_arg);
    if (!tools) return fail_status(tools.error().text());
    if (!tools->is_null() && !tools->is_array()) return fail_status("tools must be a JSON array or null");
  }

  GenerateOptions options = generate_options(*options_arg);
  options.max_reply_bytes = max_reply_bytes(capacity);
  auto prompt = encode_chat_prompt_weighed(model, messages, &*request);
  if (!prompt) return fail_status(error_text(prompt.error()));
  // What the front made is held now, and the process's figures count it for the generation.
  request->release();
  auto result = generate(model, *prompt, options);
  if (!result) return fail_status(error_text(result.error()));

  // A C text cannot carry a NUL byte, so such a reply skips the callback.
  if (on_text != nullptr && result->text.find('\0') == std::string::npos) {
    const std::string copy = result->text;
    on_text(copy.c_str(), user_data);
    // The callback may have called an export that failed; this call has not.
    clear_last_error();
  }
  return write_output(out, capacity, json_text(completion_result(*result)));
}

}  // namespace
}  // namespace vemo::ffi

extern "C" int32_t vemo_complete(vemo_model_t model, const char* messages, const char* options, const char* tools,
                                 char* out, size_t capacity) noexcept {
  return vemo::ffi::complete_impl(model, messages, options, tools, out, capacity, nullptr, nullptr);
}

extern "C" int32_t vemo_complete_stream(vemo_model_t model, const char* messages, const char* options,
                                        const char* tools, char* out, size_t capacity, vemo_text_callback on_text,
                                        void* user_data) noexcept {
  return vemo::ffi::complete_impl(model, messages, options, tools, out, capacity, on_text, user_data);
}
