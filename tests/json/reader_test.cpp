/*
 * Checks the JSON parser through parse(), which returns either a Value or an error whose text()
 * holds a message plus the line and column where reading stopped. The failure helper turns each
 * parse into one comparable string, so the error table can compare exact texts. The other tests
 * cover how numbers choose unsigned, signed or double storage, how strings decode escapes,
 * duplicate keys and blanks, the nesting limit, and that writer output parses back to an equal
 * Value.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vemo/json/reader.hpp"
#include "vemo/json/writer.hpp"

namespace vemo::json {
namespace {

// Turns a parse result into one string: the literal "parsed" on success, otherwise the error's
// full text, so a success and every failure can be compared with EXPECT_EQ.
std::string failure(std::string_view text) {
  auto result = parse(text);
  return result ? "parsed" : result.error().text();
}

TEST(JsonReader, FailuresNameTheMessageAndWhereReadingStopped) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nul1]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"ab\ncd\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 3"},    // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3", "EOF while parsing a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1ex]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {"[0.000001e400]", "number out of range at line 1 column 13"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{}\n}", "trailing characters at line 2 column 1"},
  };
  // Printing the input on a mismatch names the failing case, and EXPECT rather than ASSERT lets
  // every case run.
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.text;
}

// Integer text with no fraction or exponent stays unsigned when not negative, -0 included. It
// becomes signed when negative and within int64, and double beyond either range, so 2^64 =
// 18446744073709551616 becomes a double. Any '.' or exponent gives a double, and underflow rounds
// to zero while keeping the sign.
TEST(JsonReader, NumbersKeepIntegersWhereTheyFit) {
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"-0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"25E-1", Value(2.5)},
      {"0.1", Value(0.1)},
      {"1e-400", Value(0.0)},
      {"-12e-9999", Value(-0.0)},
      {"100000e-400", Value(0.0)},
      // Exactly halfway between 1 and the next double rounds to even; a hair above rounds up.
      {"1.00000000000000011102230246251565404236316680908203125", Value(1.0)},
      {"1.00000000000000011102230246251565404236316680908203126", Value(1.0000000000000002)},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    // ASSERT stops the loop on a parse failure, because dereferencing the result below would
    // otherwise read an error.
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(*value, c.expected) << c.text;
  }
  // Checked through signbit because this case depends on the sign bit of the parsed double rather
  // than its value.
  auto negative_zero = parse("-0.0");
  ASSERT_TRUE(negative_zero);
  ASSERT_TRUE(negative_zero->as_f64());
  EXPECT_TRUE(std::signbit(*negative_zero->as_f64()));
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  auto value = parse(R"(["a\n\"\\\/\b\f\r\t", "\u00e9\uD83D\uDE00x", "caf)"
                     "\xc3\xa9 \xf0\x9f\x98\x80\", \"\\u0000\"]");
  ASSERT_TRUE(value) << value.error().text();
  const Array& items = *value->as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(*items[0].as_string(), "a\n\"\\/\b\f\r\t");
  EXPECT_EQ(*items[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80x");
  EXPECT_EQ(*items[2].as_string(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(*items[3].as_string(), std::string("\0", 1));
}

TEST(JsonReader, LaterDuplicateKeyWinsAndBlanksSurroundTheValue) {
  auto value = parse(" \r\n\t{\"a\": 1, \"b\": [true, false, null], \"a\": {\"c\": \"d\"}}\n\t ");
  ASSERT_TRUE(value) << value.error().text();
  // write() shows both rules: the second "a" replaces the first one's value, and members come out
  // in key order. Blanks before and after the top-level value are accepted.
  EXPECT_EQ(write(*value), R"({"a":{"c":"d"},"b":[true,false,null]})");
}

// Gives depth open brackets and then depth close brackets, so 2 gives "[[]]".
std::string nested_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level adds the five bytes {"k": and the innermost value is 1, so 2 gives {"k":{"k":1}}.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(JsonReader, NestsAtMost127Levels) {
  EXPECT_TRUE(parse(nested_lists(127)));
  EXPECT_TRUE(parse(nested_objects(127)));
  // In the list case the 128th open bracket is byte 128, which is where reading stops.
  EXPECT_EQ(failure(nested_lists(128)), "recursion limit exceeded at line 1 column 128");
  // Each object level is 5 bytes; the 128th brace is byte 127 * 5 + 1.
  EXPECT_EQ(failure(nested_objects(128)), "recursion limit exceeded at line 1 column 636");
  // Levels are counted while open, not in total.
  EXPECT_TRUE(parse("[" + nested_lists(126) + "," + nested_lists(126) + "]"));
}

// Round-trips a float-derived double, a negative integer, control and non-ASCII string bytes,
// null, 1e300, the smallest subnormal 5e-324 and an empty object. Every number form and escape the
// writer emits must therefore read back exactly.
TEST(JsonReader, WrittenValuesReadBackEqual) {
  Object o;
  o["f"] = Value(0.30000001192092896);
  o["i"] = Value(std::int64_t{-42});
  o["s"] = Value("tab\there \xc3\xa9 \x7f \x01");
  o["l"] = Value(Array{Value(nullptr), Value(1e300), Value(5e-324), Value(Object{})});
  const Value value(std::move(o));
  auto back = parse(write(value));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace vemo::json
