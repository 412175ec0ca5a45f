/*
 * Builds a generic Value tree from JSON text on top of the shared Cursor. parse reads one value,
 * then requires that only blanks remain, and turns the cursor's first kept failure into a
 * ReadError. read_value and read_members call each other once per nested container, and every step
 * stops at the first false.
 */
#include "vemo/json/reader.hpp"

#include <fmt/format.h>

#include "cursor.hpp"

namespace vemo::json {

std::string ReadError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace detail {

bool read_value(Cursor& cursor, Value& out) {
  Token token;
  if (!cursor.next_token(token)) return false;
  bool more = false;
  switch (token.kind) {
    case Token::Kind::Null: out = Value(nullptr); return true;
    case Token::Kind::Bool: out = Value(token.boolean); return true;
    case Token::Kind::U64: out = Value(token.u64); return true;
    case Token::Kind::I64: out = Value(token.i64); return true;
    case Token::Kind::F64: out = Value(token.f64); return true;
    case Token::Kind::String: out = Value(token.string); return true;
    case Token::Kind::List: {
      if (!cursor.enter()) return false;
      Array items;
      for (bool first = true;; first = false) {
        // The next element is read straight into a slot that emplace_back has just made in the
        // list.
        if (!cursor.next_element(first, more)) return false;
        if (!more) break;
        if (!read_value(cursor, items.emplace_back())) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case Token::Kind::Object: {
      // read_members takes the `{` itself, while the list branch above calls enter here.
      Object members;
      if (!read_members(cursor, members)) return false;
      out = Value(std::move(members));
      return true;
    }
  }
  // Reached only by a kind that is not one of the listed enumerators; it keeps every path
  // returning.
  return false;
}

bool read_members(Cursor& cursor, Object& out) {
  if (!cursor.enter()) return false;
  bool more = false;
  std::string_view key;
  for (bool first = true;; first = false) {
    if (!cursor.next_key(first, more, key)) return false;
    if (!more) return true;
    std::string name(key);  // the value may reuse the key's scratch
    Value member;
    if (!cursor.expect_colon() || !read_value(cursor, member)) return false;
    // insert_or_assign keeps one entry per key, so {"a":1,"a":2} ends with a equal to 2.
    out.insert_or_assign(std::move(name), std::move(member));
  }
}

}  // namespace detail

std::expected<Value, ReadError> parse(std::string_view text) {
  detail::Cursor cursor(text);
  Value value;
  // A failure in reading or in finish leaves its message and position in the cursor, and error()
  // reports them.
  if (!detail::read_value(cursor, value) || !cursor.finish()) return std::unexpected(cursor.error());
  return value;
}

}  // namespace vemo::json
