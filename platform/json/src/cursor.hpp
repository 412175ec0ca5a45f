#pragma once

// The one tokenizer under both the generic reader and the typed record reader, so that the
// two agree on every syntax message and position.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vemo/json/reader.hpp"

namespace vemo::json::detail {

// The start of one value as the cursor met it: a scalar is read whole; of a list or an object
// only the opening bracket is seen (not taken), so the caller decides how to read it.
struct Token {
  enum class Kind { Null, Bool, U64, I64, F64, String, List, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::string_view string;  // into the text, or into the cursor's scratch until the next string
  std::size_t stop = 0;     // index of the byte where reading of the token stopped
};

struct Closing;

// Every reading step returns false after a failure; the first failure is kept.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // The next byte after blanks, not taken; -1 at the end of the text.
  int peek();

  bool next_token(Token& token);
  // Reads one whole value (containers included) and throws it away.
  bool skip_value();

  // Takes the opening bracket that next_token saw, one level deeper.
  bool enter();
  // Inside a list: is there one more element? At the end the `]` is taken.
  bool next_element(bool first, bool& more);
  // Inside an object: reads the next key, or takes the `}`. The key lives until the next string.
  bool next_key(bool first, bool& more, std::string_view& key);
  bool expect_colon();
  // Only blanks may follow the top-level value.
  bool finish();

  bool fail_at(std::size_t index, std::string message);
  bool fail_at_end(std::string message);
  std::size_t last_taken() const { return pos_ - 1; }
  std::size_t position() const { return pos_; }
  ReadError error() const;

 private:
  bool read_literal(std::string_view word);
  bool read_string(std::string_view& out);
  bool read_escape();
  bool read_hex4(std::uint32_t& code);
  bool read_number(Token& token);
  bool next_member(const Closing& closing, bool first, bool& more);
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;  // decoded text of the last string that held escapes
  bool decoding_ = false;

  std::string message_;
  std::size_t error_index_ = 0;
  bool error_at_end_ = false;
};

// Reads one whole value into a generic Value (a later duplicate key replaces an earlier one).
bool read_value(Cursor& cursor, Value& out);
// The same for the members of an object whose opening bracket next_token saw.
bool read_members(Cursor& cursor, Object& out);

}  // namespace vemo::json::detail
