/*
 * Unit tests for the export frame. They cover the per-thread last error that exports set on
 * failure and clear on success, the UTF-8 check of C string arguments and its messages, and the
 * copy of a reply into a caller's buffer. They also cover the JSON and error text forms that
 * replies are built from. Each test reads vemo_last_error right after the call whose outcome it
 * checks, because a later export call replaces it.
 */
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame.hpp"
#include "vemo/json/value.hpp"
#include "vemo_ffi.h"

namespace vemo::ffi {
namespace {

// A later successful call removes the message left by the failing one.
TEST(LastError, SuccessClearsAnEarlierFailure) {
  ASSERT_EQ(vemo_is_local_path(nullptr), -1);
  ASSERT_STREQ(vemo_last_error(), "null string");
  EXPECT_EQ(vemo_is_local_path("a/b"), 1);
  EXPECT_EQ(vemo_last_error(), nullptr);
}

// The message stays in place until the next call, so repeated reads return the same storage.
TEST(LastError, ReadingItTwiceGivesTheSamePointer) {
  ASSERT_EQ(vemo_is_local_path(nullptr), -1);
  const char* first = vemo_last_error();
  EXPECT_EQ(vemo_last_error(), first);
  EXPECT_STREQ(first, "null string");
}

// The main thread succeeds first, so it holds no error before the other thread fails.
TEST(LastError, IsPerThread) {
  ASSERT_EQ(vemo_is_local_path("x/y"), 1);
  std::string seen_there;
  std::thread other([&] {
    vemo_is_local_path(nullptr);
    // Copied while still on that thread, since the pointer belongs to that thread's error.
    seen_there = vemo_last_error();
  });
  other.join();
  EXPECT_EQ(seen_there, "null string");
  EXPECT_EQ(vemo_last_error(), nullptr);
}

// A C reader would cut a message with an embedded NUL short, so the generic text "error" is stored
// instead.
TEST(LastError, MessageWithNulIsStoredAsError) {
  set_last_error(std::string_view("a\0b", 3));
  EXPECT_STREQ(vemo_last_error(), "error");
  clear_last_error();
  EXPECT_EQ(vemo_last_error(), nullptr);
}

TEST(CStrArg, Utf8Faults) {
  const struct {
    const char* bytes;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"plain", nullptr},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", nullptr},
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
  };
  // Valid texts only need to be accepted. For rejected ones, the message gives the first fault's
  // length and index, or says "incomplete" with the index when the text ends mid-sequence.
  for (const auto& c : cases) {
    auto got = c_str_arg(c.bytes);
    if (c.message == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.bytes;
    } else {
      ASSERT_FALSE(got.has_value()) << c.message;
      EXPECT_EQ(got.error(), c.message);
    }
  }
  EXPECT_EQ(c_str_arg(nullptr).error(), "null string");
}

TEST(WriteOutput, CapacityRules) {
  const std::string ten = "0123456789";
  char buffer[16];
  std::memset(buffer, 'z', sizeof buffer);

  // Ten characters need eleven bytes with the NUL. A shortfall writes nothing, so the buffer keeps
  // its 'z'.
  EXPECT_EQ(write_output(buffer, 10, ten), -1);
  EXPECT_STREQ(vemo_last_error(), "output buffer too small: need 11, have 10");
  EXPECT_EQ(buffer[0], 'z');

  EXPECT_EQ(write_output(nullptr, 5, ten), -1);
  EXPECT_STREQ(vemo_last_error(), "null output buffer");
  // A capacity of zero is reported the same way as a null pointer.
  EXPECT_EQ(write_output(buffer, 0, ten), -1);
  EXPECT_STREQ(vemo_last_error(), "null output buffer");
  EXPECT_EQ(buffer[0], 'z');

  // Exactly size + 1 bytes is enough.
  EXPECT_EQ(write_output(buffer, 11, ten), 0);
  EXPECT_STREQ(buffer, "0123456789");
  EXPECT_EQ(buffer[11], 'z');  // bytes after the NUL stay as they were
}

TEST(JsonText, MembersComeOutInByteOrder) {
  json::Object object;
  object["success"] = json::Value(true);
  object["error"] = json::Value(nullptr);
  object["response"] = json::Value("hi\n\x01");
  EXPECT_EQ(json_text(json::Value(std::move(object))),
            "{\"error\":null,\"response\":\"hi\\n\\u0001\",\"success\":true}");
}

// A C++ host that catches exceptions must never see one: a fault ends the process instead.
TEST(ErrorText, IsTheErrorsTextForm) {
  // The text is the kind's name, a colon and a space, then the message.
  EXPECT_EQ(error_text(EngineError{ErrorKind::Format, "missing"}), "format: missing");
}

}  // namespace
}  // namespace vemo::ffi
