#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "exact_bytes.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::sys {
namespace {

using test_support::ExactBytes;

// ASCII before the fault is skipped in whole words, so the fault is put at every offset
// around the word edges.
TEST(Utf8Fault, IsFoundAfterAsciiRunsOfEveryLength) {
  const struct {
    std::string bad;
    std::size_t length;
  } faults[] = {
      {"\xFF", 1},
      {"\xE2\x82\x28", 2},
      {"\xF0\x9F\x98", 0},  // cut short at the end
  };
  for (std::size_t run = 0; run <= 24; ++run) {
    const std::string ascii(run, 'a');
    EXPECT_FALSE(first_utf8_fault(ascii + "\xC3\xA9" + ascii)) << run;
    for (const auto& f : faults) {
      const std::string text = ascii + "\xC3\xA9" + ascii + f.bad + (f.length == 0 ? "" : ascii);
      const auto fault = first_utf8_fault(text);
      ASSERT_TRUE(fault.has_value()) << run;
      EXPECT_EQ(fault->index, 2 * run + 2) << run;
      EXPECT_EQ(fault->length, f.length) << run;
    }
  }
}

TEST(TrimUnicodeSpace, StopsAtSequencesCutOffByTheEnd) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {" \xE3\x80\x80 hi \xC2\xA0", "hi"},  // ideographic and no-break space
      {" \xE3", "\xE3"},                     // a lead byte alone at the end stays
      {"\xE3\x80", "\xE3\x80"},
      {"\xF0 ", "\xF0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
}

TEST(DecodeUtf8, ReadsNoFurtherThanTheEndOfTheText) {
  const struct {
    std::string text;
    std::size_t pos;
    char32_t code;
    std::size_t length;
  } cases[] = {
      {"a\xC3\xA9", 1, U'\u00E9', 2},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"a\xC3", 1, kReplacementChar, 1},          // a sequence cut off by the end
      {"\xE2\x82", 0, kReplacementChar, 2},
      {"ab\xF0\x9F\x98", 2, kReplacementChar, 3},
      {"\xF0", 0, kReplacementChar, 1},
      {"\xBF", 0, kReplacementChar, 1},           // a stray continuation byte reads as a cut lead
  };
  for (const auto& c : cases) {
    const ExactBytes bytes(c.text);
    std::size_t length = 0;
    EXPECT_EQ(decode_utf8(bytes.view(), c.pos, length), c.code) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
    EXPECT_EQ(utf8_length_at(bytes.view(), c.pos), c.length) << c.text;
  }
}

}  // namespace
}  // namespace vemo::sys
