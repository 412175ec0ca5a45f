/*
 * Checks write() and format_double(). Floats are widened to double and printed as that double's
 * shortest round-trip text, and doubles switch to exponent form outside a fixed decimal range.
 * Strings escape only the quote, the backslash and bytes below 0x20, and objects print compactly
 * with keys in byte order.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vemo/json/writer.hpp"

namespace vemo::json {
namespace {

struct FloatCase {
  float value;
  const char* text;
};

// The widened value of 0.1f is not 0.1, so its text needs 17 significant digits. Whole values keep
// a trailing .0 so they read back as doubles rather than integers.
TEST(JsonWriter, F32ValuesWriteAsShortestTextOfTheirWidenedDouble) {
  const FloatCase cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {100.0f, "100.0"},
      {-2.5f, "-2.5"},
      {0.1f, "0.10000000149011612"},
      {0.3f, "0.30000001192092896"},
      {0.0001f, "0.00009999999747378752"},
      {0.000001f, "9.999999974752427e-7"},
      {1e16f, "1.0000000272564224e+16"},
      {std::numeric_limits<float>::max(), "3.4028234663852886e+38"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Value::from_f32(c.value)), c.text) << c.text;
}

// The plain form covers decimal exponents -5 through 15, so 1e15 prints every digit while 1e16 and
// 1e-6 use exponent form. That form drops leading exponent zeros and shows + for positive powers.
TEST(JsonWriter, DoublesSwitchToExponentFormOutsideMinus5To15) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345.6, "123456789012345.6"},
      {1.5e15, "1500000000000000.0"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {12.0, "12.0"},
      {3.25, "3.25"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  EXPECT_EQ(write(Value("a\nb\x01")), "\"a\\nb\\u0001\"");
  EXPECT_EQ(write(Value("\"\\\b\t\f\r\x1f")), "\"\\\"\\\\\\b\\t\\f\\r\\u001f\"");
  // The slash, 0x7f and bytes above it are written unescaped.
  EXPECT_EQ(write(Value("/\x7f\xc3\xa9")), "\"/\x7f\xc3\xa9\"");
  EXPECT_EQ(write(Value(std::string("a\0b", 3))), "\"a\\u0000b\"");
}

// Keys sort by bytes, so uppercase Z precedes the lowercase keys and the key starting above 0x7f
// comes last. int64 min and uint64 max print exactly.
TEST(JsonWriter, IsCompactWithMembersInByteOrder) {
  Object o;
  o["success"] = Value(true);
  o["error"] = Value(nullptr);
  o["response"] = Value("hi");
  o["\xc3\xa9"] = Value(Array{});
  o["Z"] = Value(Object{});
  Object inner;
  inner["n"] = Value(std::int64_t{-9223372036854775807 - 1});
  inner["u"] = Value(std::uint64_t{18446744073709551615u});
  o["nested"] = Value(Array{Value(std::move(inner)), Value(false), Value(1.0)});
  EXPECT_EQ(write(Value(std::move(o))),
            "{\"Z\":{},\"error\":null,\"nested\":[{\"n\":-9223372036854775808,\"u\":18446744073709551615},"
            "false,1.0],\"response\":\"hi\",\"success\":true,\"\xc3\xa9\":[]}");
}

}  // namespace
}  // namespace vemo::json
