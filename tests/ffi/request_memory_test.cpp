// Reading a request is weighed from its text before it is read: what the JSON reader and the
// copies taken out of its tree hold stays within what was weighed, on the texts that make them
// hold the most for their size.

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "requests.hpp"
#include "peak_memory.hpp"
#include "vemo/sys/memory_status.hpp"

namespace vemo::ffi {
namespace {

using test_support::peak_growth;

constexpr std::size_t kBytes = 2 << 20;

std::string list_of(std::string_view item, std::string_view open = "[", std::string_view close = "]") {
  std::string text(open);
  while (text.size() + item.size() + 1 < kBytes) text.append(item).append(",");
  text.append(item).append(close);
  return text;
}

// Prose with a line break every few words: the reader unescapes it through its scratch.
std::string escaped_prose() {
  std::string text;
  while (text.size() < kBytes) text.append("a few words of prose\\n");
  return text;
}


TEST(RequestMemory, MessagesAreWeighedAtLeastAsHighAsReadingThemHolds) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer pads and holds back every allocation, so what is held is not the program's";
#endif
  std::string members;
  for (int i = 0; members.size() < kBytes; ++i) members.append(fmt::format("\"k{}\":0,", i));
  members.pop_back();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"numbers", list_of("0")},
      {"empty objects", list_of("{}")},
      {"empty lists", list_of("[]")},
      {"one long message", "[{\"role\":\"user\",\"content\":\"" + escaped_prose() + "\"}]"},
      {"many short messages", list_of(R"({"role":"user","content":"hi"})")},
      {"an object of many members", "{" + members + "}"},
  };
  for (const auto& c : cases) {
    const std::uint64_t need = json_read_need(c.text, sizeof(ChatMessage)) + c.text.size();
    const std::uint64_t held = peak_growth([&] {
      auto value = json::parse(c.text);
      ASSERT_TRUE(value) << c.name;
      if (const json::Array* items = value->as_array()) (void)chat_messages(*items);
    });
    EXPECT_LE(held, need) << c.name;
    std::printf("%-28s %7.1f MiB held, %7.1f MiB weighed\n", c.name, double(held) / (1 << 20),
                double(need) / (1 << 20));
  }
}

TEST(RequestMemory, EmbeddingInputsAreWeighedAtLeastAsHighAsTakingTheirTextHolds) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer pads and holds back every allocation, so what is held is not the program's";
#endif
  const std::string cases[] = {
      std::string(kBytes, 'a'),                  // plain text: the reader stops at its first byte
      std::string(kBytes, '7'),                  // one long number
      "\"" + escaped_prose() + "\"",             // a JSON string
      "{\"input\":[\"" + escaped_prose() + "\"]}",
      list_of("0"),
  };
  for (const std::string& text : cases) {
    const std::uint64_t need = json_read_need(text) + text.size();
    const std::uint64_t held = peak_growth([&] { (void)text_to_embed(text); });
    EXPECT_LE(held, need) << text.substr(0, 16);
  }
}

TEST(RequestMemory, OnlyTextsOfListsAndObjectsAreWeighedForTheirValues) {
  // A comma in plain text or inside a string is no value.
  EXPECT_EQ(json_read_need("a, b, c"), 7u);
  EXPECT_EQ(json_read_need("\"a, b, c\""), json_read_need("\"abcdefg\""));
  EXPECT_EQ(json_read_need("[\"a, b, c\"]"), json_read_need("[\"abcdefg\"]"));
  EXPECT_LT(json_read_need("[\"abcdefg\"]"), json_read_need("[\"a\",\"b\",\"c\"]"));
  EXPECT_EQ(json_read_need("[\"a\\\", b\"]", 100), json_read_need("[\"a\\\"xxb\"]", 100));
  EXPECT_EQ(json_read_need("  "), 0u);
}

}  // namespace
}  // namespace vemo::ffi
