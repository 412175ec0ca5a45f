/*
 * Unit tests for the request helpers in requests.hpp. chat_messages fills defaults for missing or
 * non-string members. generate_options keeps its defaults, 16 tokens and temperature 0, unless a
 * value passes the checks. text_to_embed takes either plain text or a JSON string. Every result
 * writer produces JSON with its members in name order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "requests.hpp"
#include "vemo/json/writer.hpp"

namespace vemo::ffi {
namespace {

TEST(ChatMessages, NonStringMembersFallBack) {
  // The third item is a bare number, not an object, yet it still produces a message, with role
  // "user" and empty content; the unknown "extra" member is ignored.
  auto items = json::parse(R"([{"content":"hi"},{"role":1,"content":2},1,{"role":"","content":"x","extra":true}])");
  ASSERT_TRUE(items.has_value());
  const auto messages = chat_messages(*items->as_array());
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].content, "hi");
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "");
  EXPECT_EQ(messages[2].role, "user");
  EXPECT_EQ(messages[2].content, "");
  EXPECT_EQ(messages[3].role, "");  // an empty string is still a string
  EXPECT_EQ(messages[3].content, "x");
}

// Only an integer from 1 up to the uint64 maximum is used: 0, negatives, 2.0 written as a float,
// strings and 2^64 all keep 16. A temperature accepts any number, including the integer 2.
TEST(GenerateOptions, OnlyAPositiveIntegerSetsMaxTokens) {
  const struct {
    std::optional<std::string_view> text;
    std::uint64_t max_tokens;
    float temperature;
  } cases[] = {
      {std::nullopt, 16, 0.0f},
      {"", 16, 0.0f},
      {"not json", 16, 0.0f},
      {"[]", 16, 0.0f},
      {R"({"max_tokens":0})", 16, 0.0f},
      {R"({"max_tokens":-3})", 16, 0.0f},
      {R"({"max_tokens":2.0})", 16, 0.0f},
      {R"({"max_tokens":"3"})", 16, 0.0f},
      {R"({"max_tokens":18446744073709551616})", 16, 0.0f},
      {R"({"max_tokens":3})", 3, 0.0f},
      {R"({"max_tokens":3,"temperature":0.7})", 3, 0.7f},
      {R"({"temperature":2})", 16, 2.0f},
      {R"({"temperature":"hot"})", 16, 0.0f},
  };
  for (const auto& c : cases) {
    const GenerateOptions options = generate_options(c.text);
    EXPECT_EQ(options.max_tokens, c.max_tokens) << c.text.value_or("(null)");
    EXPECT_EQ(options.temperature, c.temperature) << c.text.value_or("(null)");
  }
}

TEST(CompletionResult, FixedMembersInNameOrder) {
  // total_tokens is the number of ids, 2 here, and the quotes and newline in the text are written
  // escaped.
  const GenerationResult result{{1, 2}, "say \"hi\"\n"};
  EXPECT_EQ(json::write(completion_result(result)),
            R"({"cloud_handoff":false,"error":null,"function_calls":[],"response":"say \"hi\"\n",)"
            R"("segments":[],"success":true,"total_tokens":2})");
}

// "{broken" is not valid JSON, so it is kept as plain text. Valid JSON that is not a string, or an
// "input" whose first entry is not a string, gives an empty text.
TEST(TextToEmbed, PlainTextOrTheJsonString) {
  const struct {
    std::string_view input, text;
  } cases[] = {
      {"hello world", "hello world"},
      {R"("hello world")", "hello world"},
      {R"({"input":"a"})", "a"},
      {R"({"input":["b","c"]})", "b"},
      {R"({"input":[1,"c"]})", ""},
      {R"({"input":[]})", ""},
      {R"({"input":5})", ""},
      {"42", ""},
      {"true", ""},
      {"null", ""},
      {"[1,2]", ""},
      {"{}", ""},
      {"", ""},
      {"{broken", "{broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_embed(c.input), c.text) << c.input;
}

TEST(EmbeddingResult, OneNumberPerValueAndNullForNaN) {
  const std::vector<float> vector = {1.0f, 0.1f, std::numeric_limits<float>::quiet_NaN()};
  // 0.1f is written as its exact double value, and NaN, which JSON cannot hold, is written as
  // null.
  EXPECT_EQ(json::write(embedding_result(vector)),
            R"({"data":[{"embedding":[1.0,0.10000000149011612,null],"index":0,"object":"embedding"}],"object":"list"})");
}

TEST(TranscriptionResult, TextAndNoSegments) {
  EXPECT_EQ(json::write(transcription_result("t1 t2")), R"({"segments":[],"text":"t1 t2"})");
}

}  // namespace
}  // namespace vemo::ffi
