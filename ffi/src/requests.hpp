#pragma once

// The JSON of requests and results, apart from the exports that use them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/chat.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/json/reader.hpp"
#include "vemo/json/value.hpp"

namespace vemo::ffi {

// Bytes that reading a request's JSON may hold, weighed from its text before it is read: the
// strings, and for a list or object every value the text can hold. `per_value` is added for each
// value (what the caller builds from each).
std::uint64_t json_read_need(std::string_view text, std::uint64_t per_value = 0);

std::vector<ChatMessage> chat_messages(const json::Array& items);
GenerateOptions generate_options(std::optional<std::string_view> text);
json::Value completion_result(const GenerationResult& result);

std::string text_to_embed(std::string_view input);
json::Value embedding_result(const std::vector<float>& vector);
json::Value transcription_result(std::string text);

}  // namespace vemo::ffi
