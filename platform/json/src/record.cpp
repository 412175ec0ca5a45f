/*
 * Reads JSON text straight into a caller's record, steered by a RecordShape whose fields each
 * carry a key, a kind, a slot found from the record pointer and flags for required and optional.
 * read_record_value accepts a record either as an object keyed by field key or as a list in field
 * order. read_field dispatches on the field kind to small typed readers, each of which takes
 * tokens from the Cursor. Type and range failures describe the token and the expected type at the
 * byte where the token stopped. Fields read before a failure keep what was written into them.
 */
#include "vemo/json/record.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "cursor.hpp"
#include "vemo/json/writer.hpp"

namespace vemo::json::detail {
namespace {

using Kind = Token::Kind;

// Floats are told apart from integers by always showing a point or an exponent.
std::string float_text(double value) {
  // Thirty-two bytes hold the shortest round-trip form of a double.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  // 3.0 comes out of to_chars as "3" and becomes "3.0". "1e+20" already holds an `e` and is kept
  // as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", token.boolean);
    case Kind::U64: return fmt::format("integer `{}`", token.u64);
    case Kind::I64: return fmt::format("integer `{}`", token.i64);
    case Kind::F64: return fmt::format("floating point `{}`", float_text(token.f64));
    // The string goes through the writer, so the message shows it quoted and escaped as JSON.
    case Kind::String: return fmt::format("string {}", write(Value(token.string)));
    case Kind::List: return "sequence";
    case Kind::Object: return "map";
  }
  return {};
}

// Type failures stop after a scalar, or at the opening bracket of a list or object.
bool invalid_type(Cursor& cursor, const Token& token, std::string_view expected) {
  return cursor.fail_at(token.stop, fmt::format("invalid type: {}, expected {}", describe(token), expected));
}

bool invalid_value(Cursor& cursor, const Token& token, std::string_view expected) {
  return cursor.fail_at(token.stop, fmt::format("invalid value: {}, expected {}", describe(token), expected));
}

bool read_unsigned(Cursor& cursor, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  Token token;
  if (!cursor.next_token(token)) return false;
  // An I64 token, and a U64 above max, are reported as invalid values. A float or any non-number
  // is reported as an invalid type.
  if (token.kind == Kind::I64 || (token.kind == Kind::U64 && token.u64 > max))
    return invalid_value(cursor, token, expected);
  if (token.kind != Kind::U64) return invalid_type(cursor, token, expected);
  out = token.u64;
  return true;
}

// Accepts integers as well as floats and narrows each with a plain cast, so 16777217 reads as the
// nearest float, 16777216.
bool read_f32(Cursor& cursor, float& out) {
  Token token;
  if (!cursor.next_token(token)) return false;
  switch (token.kind) {
    case Kind::U64: out = static_cast<float>(token.u64); return true;
    case Kind::I64: out = static_cast<float>(token.i64); return true;
    case Kind::F64: out = static_cast<float>(token.f64); return true;
    default: return invalid_type(cursor, token, "f32");
  }
}

bool read_bool(Cursor& cursor, bool& out) {
  Token token;
  if (!cursor.next_token(token)) return false;
  if (token.kind != Kind::Bool) return invalid_type(cursor, token, "a boolean");
  out = token.boolean;
  return true;
}

bool read_string(Cursor& cursor, std::string& out) {
  Token token;
  if (!cursor.next_token(token)) return false;
  if (token.kind != Kind::String) return invalid_type(cursor, token, "a string");
  out.assign(token.string);
  return true;
}

bool read_string_list(Cursor& cursor, std::vector<std::string>& out) {
  Token token;
  if (!cursor.next_token(token)) return false;
  if (token.kind != Kind::List) return invalid_type(cursor, token, "a sequence");
  if (!cursor.enter()) return false;
  bool more = false;
  for (bool first = true;; first = false) {
    if (!cursor.next_element(first, more)) return false;
    if (!more) return true;
    if (!read_string(cursor, out.emplace_back())) return false;
  }
}

bool read_values(Cursor& cursor, Object& out) {
  Token token;
  if (!cursor.next_token(token)) return false;
  if (token.kind != Kind::Object) return invalid_type(cursor, token, "a map");
  return read_members(cursor, out);
}

bool read_record_value(Cursor& cursor, const RecordShape& shape, void* record);

bool read_field(Cursor& cursor, const FieldShape& field, void* record) {
  // peek sees only the first byte, so next_token then reads the whole token and fails on text
  // there that is not a valid token. The kind of that token is not checked again before the field
  // is cleared.
  if (field.optional && cursor.peek() == 'n') {
    Token token;
    if (!cursor.next_token(token)) return false;
    field.clear(record);
    return true;
  }
  void* slot = field.slot(record);
  switch (field.kind) {
    case FieldKind::U32: {
      std::uint64_t value = 0;
      // The range is checked against the u32 maximum before the cast below, so the narrowing keeps
      // the value. 4294967296 fails as an invalid value that expected u32.
      if (!read_unsigned(cursor, std::numeric_limits<std::uint32_t>::max(), "u32", value)) return false;
      *static_cast<std::uint32_t*>(slot) = static_cast<std::uint32_t>(value);
      return true;
    }
    case FieldKind::U64:
      return read_unsigned(cursor, std::numeric_limits<std::uint64_t>::max(), "u64",
                           *static_cast<std::uint64_t*>(slot));
    case FieldKind::F32: return read_f32(cursor, *static_cast<float*>(slot));
    case FieldKind::Bool: return read_bool(cursor, *static_cast<bool*>(slot));
    case FieldKind::String: return read_string(cursor, *static_cast<std::string*>(slot));
    case FieldKind::StringList: return read_string_list(cursor, *static_cast<std::vector<std::string>*>(slot));
    case FieldKind::Values: return read_values(cursor, *static_cast<Object*>(slot));
    case FieldKind::Any: return read_value(cursor, *static_cast<Value*>(slot));
    // A nested record lives in its slot, so the slot pointer becomes the record pointer for the
    // nested shape.
    case FieldKind::Record: return read_record_value(cursor, *field.nested, slot);
  }
  return false;
}

// Linear search by key. It returns fields.size() when no field has the key, and callers take that
// to mean an unknown key.
std::size_t field_index(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].key == key) return i;
  return shape.fields.size();
}

bool read_object_form(Cursor& cursor, const RecordShape& shape, void* record) {
  if (!cursor.enter()) return false;
  // One flag per field, set when its key is met, so that duplicates and missing required fields
  // can be found.
  std::vector<bool> seen(shape.fields.size());
  bool more = false;
  std::string_view key;
  for (bool first = true;; first = false) {
    if (!cursor.next_key(first, more, key)) return false;
    if (!more) break;
    const std::size_t i = field_index(shape, key);
    if (i == shape.fields.size()) {
      // Unknown keys are allowed: their value is read to its end and thrown away. Repeats of
      // unknown keys are not tracked.
      if (!cursor.expect_colon() || !cursor.skip_value()) return false;
      continue;
    }
    const FieldShape& field = shape.fields[i];
    // The failure points at the last byte taken while reading this key.
    if (seen[i]) return cursor.fail_at(cursor.last_taken(), fmt::format("duplicate field `{}`", field.key));
    seen[i] = true;
    if (!cursor.expect_colon() || !read_field(cursor, field, record)) return false;
  }
  // This runs after the `}` was taken, so a missing field is reported at that bracket. A field
  // that was neither seen nor required keeps whatever the record held.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].required)
      return cursor.fail_at(cursor.last_taken(), fmt::format("missing field `{}`", shape.fields[i].key));
  }
  return true;
}

bool read_array_form(Cursor& cursor, const RecordShape& shape, void* record) {
  if (!cursor.enter()) return false;
  const std::size_t n = shape.fields.size();
  std::size_t count = 0;
  // more starts true so that the first field asks the cursor. Once the list has ended, more stays
  // false and no further elements are asked for.
  bool more = true;
  for (const FieldShape& field : shape.fields) {
    // count == 0 marks the first element. With three fields where only the last is not required,
    // [1,2] fills two fields and skips the third, while [1] fails with "invalid length 1, expected
    // struct … with 3 elements".
    if (more && !cursor.next_element(count == 0, more)) return false;
    if (!more) {
      if (!field.required) continue;
      return cursor.fail_at(cursor.last_taken(), fmt::format("invalid length {}, expected struct {} with {} elements",
                                                              count, shape.name, n));
    }
    if (!read_field(cursor, field, record)) return false;
    ++count;
  }
  // The list ended at or before the last field, so its `]` has already been taken.
  if (!more) return true;
  // Every field was read, and this call either takes the `]` or finds an extra element. count is 0
  // here only for a shape with no fields, where this call is the list's first.
  if (!cursor.next_element(count == 0, more)) return false;
  // An element beyond the last field.
  if (more) return cursor.fail_at(cursor.position(), "trailing characters");
  return true;
}

bool read_record_value(Cursor& cursor, const RecordShape& shape, void* record) {
  Token token;
  if (!cursor.next_token(token)) return false;
  if (token.kind == Kind::Object) return read_object_form(cursor, shape, record);
  if (token.kind == Kind::List) return read_array_form(cursor, shape, record);
  // Any scalar fails as an invalid type whose expected text is "struct" followed by the shape's
  // name.
  return invalid_type(cursor, token, fmt::format("struct {}", shape.name));
}

}  // namespace

bool read_record(std::string_view text, const RecordShape& shape, void* record, ReadError& error) {
  Cursor cursor(text);
  // finish runs only after the record was read whole. A failure in either step leaves its details
  // in the cursor for error().
  if (read_record_value(cursor, shape, record) && cursor.finish()) return true;
  error = cursor.error();
  return false;
}

}  // namespace vemo::json::detail
