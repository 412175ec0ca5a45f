/*
 * Tests Record<T>, a table of field<&T::member>(name, ...) bindings that reads JSON text straight
 * into a C++ struct. Outer nests Inner twice, once required and once inside std::optional, and
 * holds a raw Object. Presence::Default marks fields that keep their initializer when absent,
 * while std::optional members may be absent or null. Each record is a function-local static reused
 * by every test, and failure() reduces a read to "read" or the error text. The tests cover objects
 * in any member order, arrays read in declaration order, unknown and duplicate keys, type and
 * range errors with their positions, and nesting counted across records and raw values.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/json/record.hpp"
#include "vemo/json/writer.hpp"

namespace vemo::json {
namespace {

// Width is required despite its initializer, since missing it is an error. Scale keeps 1.5f only
// because its field is marked Presence::Default. The optional members accept either absence or
// null.
struct Inner {
  std::uint64_t width = 0;
  float scale = 1.5f;
  std::optional<std::uint64_t> depth;
  std::optional<std::vector<std::string>> kinds;
  std::optional<bool> flag;
};

// Table takes any JSON map as a raw Object, and spare reuses the Inner record inside an optional.
struct Outer {
  std::string name;
  std::uint32_t version = 0;
  std::uint64_t size = 7;
  std::optional<std::uint64_t> seed;
  Inner inner;
  Object table;
  std::optional<Inner> spare;
};

// The static is built once on first call and then shared with outer_record(). The order of fields
// here is also the element order when a record is read from an array.
const Record<Inner>& inner_record() {
  static const Record<Inner> record("Inner", {
      field<&Inner::width>("width"),
      field<&Inner::scale>("scale", Presence::Default),
      field<&Inner::depth>("depth"),
      field<&Inner::kinds>("kinds"),
      field<&Inner::flag>("flag"),
  });
  return record;
}

// Passing inner_record() to a field reads that member as a nested record, and errors then name it
// as struct Inner.
const Record<Outer>& outer_record() {
  static const Record<Outer> record("Outer", {
      field<&Outer::name>("name"),
      field<&Outer::version>("version"),
      field<&Outer::size>("size", Presence::Default),
      field<&Outer::seed>("seed"),
      field<&Outer::inner>("inner", inner_record()),
      field<&Outer::table>("table"),
      field<&Outer::spare>("spare", inner_record()),
  });
  return record;
}

// Same shape as the reader test's helper but goes through the Outer record, so both parser errors
// and field-mapping errors show up.
std::string failure(std::string_view text) {
  auto result = outer_record().read(text);
  return result ? "read" : result.error().text();
}

// Size and seed are absent, so size keeps 7 through Presence::Default and seed stays empty. Depth
// given as null also stays empty, and the raw table keeps its nested null. Width takes the largest
// u64 and version the largest u32.
TEST(JsonRecord, ReadsObjectsWithMembersInAnyOrderAndDefaults) {
  auto outer = outer_record().read(
      " {\"table\": {\"t\": [1, {\"x\": null}]}, \"inner\": {\"kinds\": [\"a\", \"b\\u00e9\"], \"width\": 18446744073709551615,"
      " \"flag\": true, \"depth\": null}, \"version\": 4294967295, \"name\": \"n\\n\"}\n");
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->name, "n\n");
  EXPECT_EQ(outer->version, 4294967295u);
  EXPECT_EQ(outer->size, 7u);
  EXPECT_EQ(outer->seed, std::nullopt);
  EXPECT_EQ(outer->inner.width, 18446744073709551615u);
  EXPECT_EQ(outer->inner.scale, 1.5f);
  EXPECT_EQ(outer->inner.depth, std::nullopt);
  EXPECT_EQ(outer->inner.kinds, (std::vector<std::string>{"a", "b\xc3\xa9"}));
  EXPECT_EQ(outer->inner.flag, true);
  EXPECT_EQ(write(Value(outer->table)), R"({"t":[1,{"x":null}]})");
  EXPECT_FALSE(outer->spare.has_value());
}

// In the first read every optional member given as null ends up empty, including the whole spare
// record.
TEST(JsonRecord, NullIsAbsentOnlyInOptionalFields) {
  auto outer = outer_record().read(
      R"({"name":"n","version":1,"seed":null,"inner":{"width":2,"depth":null,"kinds":null,"flag":null},)"
      R"("table":{},"spare":null})");
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->seed, std::nullopt);
  EXPECT_EQ(outer->inner.depth, std::nullopt);
  EXPECT_EQ(outer->inner.kinds, std::nullopt);
  EXPECT_EQ(outer->inner.flag, std::nullopt);
  EXPECT_FALSE(outer->spare.has_value());

  // Given values replace defaults, 0 included for size, and a spare record built from width alone
  // still gets scale's default of 1.5f.
  auto given = outer_record().read(
      R"({"name":"n","version":1,"seed":5,"size":0,"inner":{"width":2,"depth":3},"table":{},"spare":{"width":4}})");
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(given->seed, 5u);
  EXPECT_EQ(given->size, 0u);
  EXPECT_EQ(given->inner.depth, 3u);
  ASSERT_TRUE(given->spare.has_value());
  EXPECT_EQ(given->spare->width, 4u);
  EXPECT_EQ(given->spare->scale, 1.5f);
}

// Scale is a float, so both integer and fractional JSON numbers are narrowed. 16777217 is 2^24 +
// 1, which a float cannot hold, so it rounds to 16777216.
TEST(JsonRecord, FloatFieldsTakeAnyNumber) {
  const struct {
    const char* scale;
    float expected;
  } cases[] = {
      {"1000000", 1000000.0f}, {"-3", -3.0f}, {"0.1", 0.1f}, {"1e-3", 0.001f}, {"16777217", 16777216.0f},
  };
  for (const auto& c : cases) {
    // A minimal valid Outer with only the required fields, with the case's text spliced in as
    // scale.
    const std::string text = std::string(R"({"name":"n","version":1,"inner":{"width":2,"scale":)") + c.scale +
                             R"(},"table":{}})";
    auto outer = outer_record().read(text);
    ASSERT_TRUE(outer) << c.scale << ": " << outer.error().text();
    EXPECT_EQ(outer->inner.scale, c.expected) << c.scale;
  }
}

// Keys with no field (zz, other, width_ and q) are skipped whatever their value and even when
// repeated, but their values must still parse. Width_ does not match width. The name inside
// other's value is not taken as Outer's name. The duplicate a inside a skipped value is no error
// either.
TEST(JsonRecord, UnknownKeysAreSkippedButMustBeWellFormed) {
  auto outer = outer_record().read(
      R"({"zz":[1,{"a":null,"a":[]}],"name":"n","zz":"again","version":1,)"
      R"("inner":{"width":2,"other":{"name":1},"width_":"x"},"table":{},"q":-1.5e3})");
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->name, "n");
  EXPECT_EQ(outer->inner.width, 2u);
}

TEST(JsonRecord, EscapedKeysNameTheirFields) {
  // Keys are matched after escape decoding, so the escaped key here matches the field name.
  auto outer = outer_record().read(R"({"na\u006de":"n","version":1,"inner":{"width":2},"table":{}})");
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->name, "n");
}

// Table is a raw Object, so duplicates inside it follow the parser's rule rather than the record's
// duplicate-field error. The later t replaces the earlier one, the same happens inside nested
// objects, and members print in key order.
TEST(JsonRecord, LaterDuplicateInAValueMapReplacesTheEarlier) {
  auto outer = outer_record().read(
      R"({"name":"n","version":1,"inner":{"width":2},"table":{"t":1,"u":2,"t":{"x":[2,2],"x":3}}})");
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(write(Value(outer->table)), R"({"t":{"x":3},"u":2})");
}

TEST(JsonRecord, ReadsArraysInDeclarationOrder) {
  // An array fills fields by position in record order: name, version, size, seed, inner, table,
  // spare. Inner is read from an array as well.
  auto full = outer_record().read(R"(["n",1,3,null,[2,2.5,9,["k"],false],{"t":true},{"width":4}])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->size, 3u);
  EXPECT_EQ(full->inner.width, 2u);
  EXPECT_EQ(full->inner.scale, 2.5f);
  EXPECT_EQ(full->inner.depth, 9u);
  EXPECT_EQ(full->inner.kinds, std::vector<std::string>{"k"});
  EXPECT_EQ(full->inner.flag, false);
  ASSERT_TRUE(full->spare.has_value());
  EXPECT_EQ(full->spare->width, 4u);

  // Fields past the end that have a default or are optional keep it.
  auto short_inner = outer_record().read(R"(["n",1,3,null,[2],{}])");
  ASSERT_TRUE(short_inner) << short_inner.error().text();
  EXPECT_EQ(short_inner->inner.scale, 1.5f);
  EXPECT_EQ(short_inner->inner.depth, std::nullopt);
  EXPECT_FALSE(short_inner->spare.has_value());
}

TEST(JsonRecord, AcceptsBlanksAroundTheValueOnly) {
  const std::string valid = R"({"name":"n","version":1,"inner":{"width":2},"table":{}})";
  EXPECT_EQ(failure(valid + "\n"), "read");
  EXPECT_EQ(failure("\r\n\t " + valid + " \t\r\n"), "read");
  EXPECT_EQ(failure(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(failure("  \n "), "EOF while parsing a value at line 2 column 1");
  EXPECT_EQ(failure(valid + "\n" + valid), "trailing characters at line 2 column 1");
}

// Positions are the column of the last byte read when the error was found. A scalar of the wrong
// type or range points at its last byte, so version 4294967296 ends at column 32. A missing field
// points at its object's closing brace, column 44 for table. A duplicate points at the end of the
// repeated key, column 18. A sequence or map of the wrong type points at its opening bracket, and
// a wrong-length array at its closing one.
TEST(JsonRecord, FailuresNameTheCauseAndWhereReadingStopped) {
  // Integers outside the field's range are an invalid value, while fractional numbers are an
  // invalid type. 18446744073709551616 is too large for u64, so it parses as a double and is
  // reported as floating point. Reading an Outer from an array needs at least its six required
  // elements and at most seven, so extra elements are trailing characters.
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {R"({"name":"n","version":1,"inner":{"width":2}})",
       R"(missing field `table` at line 1 column 44)"},
      {R"({"name":"n","name":"m"})",
       R"(duplicate field `name` at line 1 column 18)"},
      {R"({"name":"n","version":1,"inner":{},"table":{}})",
       R"(missing field `width` at line 1 column 34)"},
      {R"({"name":"n","version":4294967296,"inner":{"width":2},"table":{}})",
       R"(invalid value: integer `4294967296`, expected u32 at line 1 column 32)"},
      {R"({"name":"n","version":-1,"inner":{"width":2},"table":{}})",
       R"(invalid value: integer `-1`, expected u32 at line 1 column 24)"},
      {R"({"name":"n","version":1,"inner":{"width":2048.0},"table":{}})",
       R"(invalid type: floating point `2048.0`, expected u64 at line 1 column 47)"},
      {R"({"name":"n","version":1,"inner":{"width":-1},"table":{}})",
       R"(invalid value: integer `-1`, expected u64 at line 1 column 43)"},
      {R"({"name":"n","version":1,"inner":{"width":"abc"},"table":{}})",
       R"(invalid type: string "abc", expected u64 at line 1 column 46)"},
      {R"({"name":"n","version":1,"inner":{"width":null},"table":{}})",
       R"(invalid type: null, expected u64 at line 1 column 45)"},
      {R"({"name":"n","version":1,"inner":{"width":18446744073709551616},"table":{}})",
       R"(invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 61)"},
      {R"({"name":"n","version":1,"inner":{"width":true},"table":{}})",
       R"(invalid type: boolean `true`, expected u64 at line 1 column 45)"},
      {R"({"name":"n","version":1,"inner":{"width":[1]},"table":{}})",
       R"(invalid type: sequence, expected u64 at line 1 column 42)"},
      {R"({"name":"n","version":1,"inner":{"width":2,"scale":null},"table":{}})",
       R"(invalid type: null, expected f32 at line 1 column 55)"},
      {R"({"name":"n","version":1,"inner":{"width":2,"scale":"x"},"table":{}})",
       R"(invalid type: string "x", expected f32 at line 1 column 54)"},
      {R"({"name":"n","version":1,"inner":{"width":2,"kinds":[1]},"table":{}})",
       R"(invalid type: integer `1`, expected a string at line 1 column 53)"},
      {R"({"name":"n","version":1,"inner":{"width":2,"kinds":"a"},"table":{}})",
       R"(invalid type: string "a", expected a sequence at line 1 column 54)"},
      {R"({"name":"n","version":1,"inner":{"width":2,"flag":1},"table":{}})",
       R"(invalid type: integer `1`, expected a boolean at line 1 column 51)"},
      {R"({"name":"n","version":1,"inner":5,"table":{}})",
       R"(invalid type: integer `5`, expected struct Inner at line 1 column 33)"},
      {R"({"name":"n","version":1,"inner":"s","table":{}})",
       R"(invalid type: string "s", expected struct Inner at line 1 column 35)"},
      {R"({"name":"n","version":1,"inner":{"width":2},"table":[]})",
       R"(invalid type: sequence, expected a map at line 1 column 53)"},
      {R"({"name":null,"version":1,"inner":{"width":2},"table":{}})",
       R"(invalid type: null, expected a string at line 1 column 12)"},
      {R"({"name":"n","version":1,"inner":{"width":2},"table":{},"spare":7})",
       R"(invalid type: integer `7`, expected struct Inner at line 1 column 64)"},
      {R"(5)",
       R"(invalid type: integer `5`, expected struct Outer at line 1 column 1)"},
      {R"("x")",
       R"(invalid type: string "x", expected struct Outer at line 1 column 3)"},
      {R"(["n",1])",
       R"(invalid length 2, expected struct Outer with 7 elements at line 1 column 7)"},
      {R"(["n",1,3,null,[2]])",
       R"(invalid length 5, expected struct Outer with 7 elements at line 1 column 18)"},
      {R"({"name":"n","version":1,"inner":[],"table":{}})",
       R"(invalid length 0, expected struct Inner with 5 elements at line 1 column 34)"},
      {R"(["n",1,3,null,[2],{},null,9])",
       R"(trailing characters at line 1 column 27)"},
      {R"(["n",1,3,null,[2],{},null,])",
       R"(trailing comma at line 1 column 27)"},
      {R"(["n",1,3,null,[2],{} 9])",
       R"(expected `,` or `]` at line 1 column 22)"},
      {R"({"name" "n"})",
       R"(expected `:` at line 1 column 9)"},
      {R"({"name":"n",})",
       R"(trailing comma at line 1 column 13)"},
      {R"({"name":"n")",
       R"(EOF while parsing an object at line 1 column 11)"},
      {R"({"name":"n","version":1,"inner":{"width":2},"table":{},"zz":[1,]})",
       R"(trailing comma at line 1 column 64)"},
      {R"({"name":"n","version":1,"inner":{"width":2},"table":{},"zz":1e400})",
       R"(number out of range at line 1 column 65)"},
      {R"({"name":"n","version":1,"inner":{"width":2},"table":{}} {})",
       R"(trailing characters at line 1 column 57)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.text;
}

// The outermost object is level 1, the value map level 2, so a map value holds 125 more lists.
std::string with_nested_table_value(int lists) {
  // The prefix up to "t": is fixed, so the test finds the first bracket's offset with find().
  return R"({"name":"n","version":1,"inner":{"width":2},"table":{"t":)" + std::string(lists, '[') +
         std::string(lists, ']') + "}}";
}

// With Outer at level 1 and table at level 2, 125 lists reach 127 open levels and read. 126 lists
// fail at the 126th bracket, whose column is the zero-based offset of the first bracket plus 126.
TEST(JsonRecord, CountsNestingThroughRecordsAndValues) {
  EXPECT_EQ(failure(with_nested_table_value(125)), "read");
  const std::string deep = with_nested_table_value(126);
  EXPECT_EQ(failure(deep), "recursion limit exceeded at line 1 column " +
                               std::to_string(deep.find('[') + 126));
  // Skipped values count their levels too.
  const std::string skipped = "{\"zz\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(failure(skipped), "recursion limit exceeded at line 1 column 133");
}

}  // namespace
}  // namespace vemo::json
