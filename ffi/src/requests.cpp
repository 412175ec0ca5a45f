#include "requests.hpp"

#include "vemo/kernel/shape.hpp"

namespace vemo::ffi {
namespace {

constexpr std::uint64_t kDefaultMaxTokens = 16;

// The reader's strings: each value's own copy, and its scratch for escaped text (grown by
// doubling, so up to twice the longest string, and three times while it grows).
constexpr std::uint64_t kStringBytesPerByte = 4;
// A value in a list that doubles as it grows (three values' storage at once), or a member of an
// object: its node, key and value.
constexpr std::uint64_t kBytesPerValue = 3 * sizeof(json::Value) + sizeof(std::string) + 64;

// Values a text of lists and objects can hold: one for each opening, comma and colon outside
// strings, and the first.
std::uint64_t value_count(std::string_view text) {
  std::uint64_t count = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{' || c == ',' || c == ':') ++count;
  }
  return count;
}

}  // namespace

std::uint64_t json_read_need(std::string_view text, std::uint64_t per_value) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // A number or a word is read as one token, or fails at its first (plain text does).
  if (first == std::string_view::npos) return 0;
  if (text[first] != '"' && text[first] != '[' && text[first] != '{') return text.size();
  const std::uint64_t strings = shape::saturating_mul(text.size(), kStringBytesPerByte);
  if (text[first] == '"') return strings;
  return shape::saturating_add(strings, shape::saturating_mul(value_count(text), kBytesPerValue + per_value));
}

// Role and content only when they are strings; anything else is an empty user turn.
std::vector<ChatMessage> chat_messages(const json::Array& items) {
  std::vector<ChatMessage> messages;
  messages.reserve(items.size());
  for (const json::Value& item : items) {
    ChatMessage message{"user", ""};
    if (const json::Value* role = item.find("role"); role && role->is_string()) message.role = *role->as_string();
    if (const json::Value* content = item.find("content"); content && content->is_string())
      message.content = *content->as_string();
    messages.push_back(std::move(message));
  }
  return messages;
}

// Options never fail a call: whatever cannot be read takes its default.
GenerateOptions generate_options(std::optional<std::string_view> text) {
  GenerateOptions options{.max_tokens = kDefaultMaxTokens, .temperature = 0.0f};
  if (!text) return options;
  auto value = json::parse(*text);
  if (!value) return options;
  if (const json::Value* max_tokens = value->find("max_tokens")) {
    // Only a non-negative integer counts; the reader keeps those as unsigned.
    if (const auto* n = std::get_if<std::uint64_t>(&max_tokens->storage()); n && *n > 0) options.max_tokens = *n;
  }
  if (const json::Value* temperature = value->find("temperature")) {
    if (auto t = temperature->as_f64()) options.temperature = static_cast<float>(*t);
  }
  return options;
}

json::Value completion_result(const GenerationResult& result) {
  json::Object object;
  object["cloud_handoff"] = json::Value(false);
  object["error"] = json::Value(nullptr);
  object["function_calls"] = json::Value(json::Array{});
  object["response"] = json::Value(result.text);
  object["segments"] = json::Value(json::Array{});
  object["success"] = json::Value(true);
  object["total_tokens"] = json::Value(static_cast<std::uint64_t>(result.tokens.size()));
  return json::Value(std::move(object));
}

// Plain text is embedded as it is; JSON gives its string, or the string in "input".
std::string text_to_embed(std::string_view input) {
  auto value = json::parse(input);
  if (!value) return std::string(input);
  if (const std::string* text = value->as_string()) return *text;
  const json::Value* member = value->find("input");
  if (member == nullptr) return {};
  if (const std::string* text = member->as_string()) return *text;
  if (const json::Array* items = member->as_array(); items && !items->empty()) {
    if (const std::string* first = items->front().as_string()) return *first;
  }
  return {};
}

json::Value embedding_result(const std::vector<float>& vector) {
  json::Array values;
  values.reserve(vector.size());
  for (float v : vector) values.push_back(json::Value::from_f32(v));
  json::Object item;
  item["embedding"] = json::Value(std::move(values));
  item["index"] = json::Value(0);
  item["object"] = json::Value("embedding");
  json::Object result;
  result["data"] = json::Value(json::Array{json::Value(std::move(item))});
  result["object"] = json::Value("list");
  return json::Value(std::move(result));
}

json::Value transcription_result(std::string text) {
  json::Object result;
  result["segments"] = json::Value(json::Array{});
  result["text"] = json::Value(std::move(text));
  return json::Value(std::move(result));
}

}  // namespace vemo::ffi
