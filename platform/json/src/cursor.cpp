/*
 * A pull reader over one JSON text that holds a byte position, a nesting depth and the first
 * failure. next_token reads a literal, string or number whole but stops on an opening bracket; the
 * caller then calls enter and walks members with next_element, or with next_key and expect_colon,
 * until the closing bracket is taken. Each failure records a message and a byte index and returns
 * false up the call chain, and error turns that index into a line and column. skip_value drives
 * the same calls to step over an unwanted value, and finish checks that only blanks remain.
 */
#include "cursor.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "vemo/sys/utf8.hpp"

namespace vemo::json::detail {
namespace {

constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kEofList[] = "EOF while parsing a list";
constexpr char kEofObject[] = "EOF while parsing an object";
constexpr char kInvalidCodePoint[] = "invalid unicode code point";
constexpr char kInvalidNumber[] = "invalid number";

// Bytes a string copies as they are: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false so UTF-8 sequences reach validation, and control bytes stay
  // false so they are rejected.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a well-formed number that no double holds: true when it is too large rather than too
// small. Only the decimal exponent of its first non-zero digit matters, and that lies far
// beyond +-300 for such numbers.
bool overflows(std::string_view number) {
  // Example: 1e400 has magnitude 0 and exponent 400, so 400 > 0 means overflow; 0.0001e-400 has
  // magnitude -4 and sums to -404, an underflow.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long magnitude = 0;
  if (number[i] != '0') {
    std::size_t start = i;
    while (i < number.size() && is_digit(number[i])) ++i;
    magnitude = static_cast<long long>(i - start) - 1;
  } else {
    ++i;
    if (i < number.size() && number[i] == '.') {
      ++i;
      magnitude = -1;
      while (i < number.size() && number[i] == '0') --magnitude, ++i;
    }
  }
  const std::size_t e = number.find_first_of("eE");
  if (e == std::string_view::npos) return magnitude > 0;
  std::size_t j = e + 1;
  const bool negative = number[j] == '-';
  if (number[j] == '-' || number[j] == '+') ++j;
  long long exponent = 0;
  // The cap keeps a many-digit exponent from overflowing long long without changing the sign of
  // the sum.
  for (; j < number.size(); ++j) exponent = std::min(exponent * 10 + (number[j] - '0'), 1'000'000'000LL);
  return magnitude + (negative ? -exponent : exponent) > 0;
}

}  // namespace

int Cursor::peek() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  // Blanks are consumed but the byte itself is not; bytes come back as 0..255, so -1 can mean end
  // of text.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool Cursor::fail_at(std::size_t index, std::string message) {
  message_ = std::move(message);
  error_index_ = index;
  error_at_end_ = false;
  return false;
}

bool Cursor::fail_at_end(std::string message) {
  message_ = std::move(message);
  error_index_ = text_.size();
  error_at_end_ = true;
  return false;
}

ReadError Cursor::error() const {
  // Column: bytes of the line up to and including the stopping byte, or up to the end.
  const std::size_t stop = error_index_;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = stop - line_start + (error_at_end_ ? 0 : 1);
  return ReadError{message_, line, column};
}

bool Cursor::next_token(Token& token) {
  switch (peek()) {
    case -1:
      return fail_at_end(kEofValue);
    case 'n':
      token.kind = Token::Kind::Null;
      if (!read_literal("null")) return false;
      break;
    case 't':
      token.kind = Token::Kind::Bool;
      token.boolean = true;
      if (!read_literal("true")) return false;
      break;
    case 'f':
      token.kind = Token::Kind::Bool;
      token.boolean = false;
      if (!read_literal("false")) return false;
      break;
    case '"':
      token.kind = Token::Kind::String;
      if (!read_string(token.string)) return false;
      break;
    case '[':
      token.kind = Token::Kind::List;
      // The bracket is left unconsumed and stop is its index; enter takes it, so depth is checked
      // before any member is read.
      token.stop = pos_;
      return true;
    case '{':
      token.kind = Token::Kind::Object;
      token.stop = pos_;
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (!read_number(token)) return false;
      break;
    default:
      return fail_at(pos_, "expected value");
  }
  token.stop = pos_ - 1;
  return true;
}

bool Cursor::read_literal(std::string_view word) {
  // Bytes after the word are not checked here; a following letter fails later, as trailing
  // characters or as a missing comma.
  ++pos_;  // the first letter chose the literal
  for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ >= text_.size()) return fail_at_end(kEofValue);
    if (text_[pos_] != word[i]) return fail_at(pos_, "expected ident");
  }
  return true;
}

bool Cursor::read_string(std::string_view& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  ++pos_;  // opening quote
  // run marks the start of the bytes not yet copied. A string without escapes is returned as a
  // view into the text. One with escapes is built in scratch_, which the next escaped string
  // clears, so that view lasts only until then.
  std::size_t run = pos_;
  bool escaped = false;
  for (;;) {
    while (pos_ < n && kPlain[static_cast<unsigned char>(s[pos_])]) ++pos_;
    if (pos_ >= n) return fail_at_end(kEofString);
    const auto c = static_cast<unsigned char>(s[pos_]);
    if (c == '"') {
      if (escaped) {
        scratch_.append(s + run, pos_ - run);
        out = scratch_;
      } else {
        out = text_.substr(run, pos_ - run);
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(s + run, pos_ - run);
      ++pos_;
      if (!read_escape()) return false;
      run = pos_;
      continue;
    }
    if (c < 0x20) return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");

    // A multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
    const sys::Utf8Lead lead = sys::utf8_lead(c);
    // A byte from 0x80 up whose lead allows no continuation bytes cannot begin a sequence. The
    // second byte must lie in the lead's own range and later ones must be 10xxxxxx; the checked
    // bytes stay in the run and are copied with it.
    if (lead.continuations == 0) return fail_at(pos_, kInvalidCodePoint);
    const std::size_t width = static_cast<std::size_t>(lead.continuations) + 1;
    for (std::size_t k = 1; k < width; ++k) {
      if (pos_ + k >= n) return fail_at_end(kEofString);
      const auto b = static_cast<unsigned char>(s[pos_ + k]);
      const bool ok = k == 1 ? b >= lead.low && b <= lead.high : (b & 0xC0) == 0x80;
      if (!ok) return fail_at(pos_ + k, kInvalidCodePoint);
    }
    pos_ += width;
  }
}

bool Cursor::read_escape() {
  if (pos_ >= text_.size()) return fail_at_end(kEofString);
  const char e = text_[pos_++];
  switch (e) {
    case '"': case '\\': case '/': scratch_.push_back(e); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': break;
    default: return fail_at(pos_ - 1, "invalid escape");
  }
  std::uint32_t code = 0;
  if (!read_hex4(code)) return false;
  // A trailing surrogate with no leading one before it is rejected at its last hex digit.
  if (code >= 0xDC00 && code <= 0xDFFF) return fail_at(pos_ - 1, kInvalidCodePoint);
  if (code >= 0xD800 && code <= 0xDBFF) {
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return fail_at_end(kEofString);
      if (text_[pos_] != expected) return fail_at(pos_, "unexpected end of hex escape");
      ++pos_;
    }
    std::uint32_t trail = 0;
    if (!read_hex4(trail)) return false;
    if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
    code = 0x10000 + ((code - 0xD800) << 10) + (trail - 0xDC00);
  }
  sys::append_utf8(scratch_, code);
  return true;
}

// Adds four hex digits of either case onto code, so callers start it at 0.
bool Cursor::read_hex4(std::uint32_t& code) {
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (pos_ >= text_.size()) return fail_at_end(kEofString);
    const char c = text_[pos_];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return fail_at(pos_, "invalid escape");
    code = code * 16 + digit;
  }
  return true;
}

bool Cursor::read_number(Token& token) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  auto digits = [&] {
    if (pos_ >= n) return fail_at_end(kEofValue);
    if (!is_digit(s[pos_])) return fail_at(pos_, kInvalidNumber);
    while (pos_ < n && is_digit(s[pos_])) ++pos_;
    return true;
  };

  const bool negative = s[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return fail_at_end(kEofValue);
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (s[pos_] == '0') {
    ++pos_;
    // A leading zero may not be followed by a digit, so 01 fails at the 1.
    if (pos_ < n && is_digit(s[pos_])) return fail_at(pos_, kInvalidNumber);
  } else if (is_digit(s[pos_])) {
    for (; pos_ < n && is_digit(s[pos_]); ++pos_) {
      const auto d = static_cast<std::uint64_t>(s[pos_] - '0');
      // True exactly when magnitude * 10 + d would pass 2^64 - 1; 18446744073709551616 fails on
      // its last digit. Once fits is false, the integer part stops accumulating and the number is
      // read as a double.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
      if (fits) magnitude = magnitude * 10 + d;
    }
  } else {
    return fail_at(pos_, kInvalidNumber);
  }
  bool integral = true;
  if (pos_ < n && s[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }

  constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
  // Non-negative integers and -0 become U64, so -0 reads as unsigned 0.
  if (integral && fits && (!negative || magnitude == 0)) {
    token.kind = Token::Kind::U64;
    token.u64 = magnitude;
    return true;
  }
  if (integral && fits && magnitude <= kMinI64Magnitude) {
    token.kind = Token::Kind::I64;
    // -2^63 has no positive int64 to negate, so it is set directly.
    token.i64 = magnitude == kMinI64Magnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  token.kind = Token::Kind::F64;
  // Fractions, exponents and integers too large for 64 bits are parsed here as doubles, sign
  // included.
  const auto result = std::from_chars(s + start, s + pos_, token.f64);
  if (result.ec == std::errc::result_out_of_range) {
    if (overflows(text_.substr(start, pos_ - start))) return fail_at(pos_ - 1, "number out of range");
    // Out of range can also mean underflow: 1e-400 reads as 0.0 and -1e-400 as -0.0, while 1e400
    // fails at its last digit.
    token.f64 = negative ? -0.0 : 0.0;
  }
  return true;
}

bool Cursor::enter() {
  // Nesting deeper than kMaxDepth fails here, which also bounds the recursion in skip_value.
  if (depth_ == kMaxDepth) return fail_at(pos_, "recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

// What ends the members of a list or an object, and what is said when it is missing.
struct Closing {
  char bracket;
  const char* eof;
  const char* expected;
};

namespace {
constexpr Closing kListEnd{']', kEofList, "expected `,` or `]`"};
constexpr Closing kObjectEnd{'}', kEofObject, "expected `,` or `}`"};
}  // namespace

// Takes the closing bracket (no more members) or, before any member but the first, the comma,
// and stops on the member's first byte. Inline: every element of every list passes here.
inline bool Cursor::next_member(const Closing& closing, bool first, bool& more) {
  // A closing bracket is accepted even before the first member, so [] and {} read as empty.
  int c = peek();
  if (c == closing.bracket) {
    ++pos_;
    leave();
    more = false;
    return true;
  }
  if (c < 0) return fail_at_end(closing.eof);
  if (!first) {
    // In [1 2] the 2 fails here; in [1,] the comma is taken and the bracket after it then fails as
    // a trailing comma.
    if (c != ',') return fail_at(pos_, closing.expected);
    ++pos_;
    c = peek();
    if (c == closing.bracket) return fail_at(pos_, "trailing comma");
    if (c < 0) return fail_at_end(kEofValue);
  }
  more = true;
  return true;
}

bool Cursor::next_element(bool first, bool& more) { return next_member(kListEnd, first, more); }

bool Cursor::next_key(bool first, bool& more, std::string_view& key) {
  if (!next_member(kObjectEnd, first, more)) return false;
  if (!more) return true;
  // The peek in next_member has already skipped blanks, so pos_ is on the key's first byte; the
  // key may be a view into scratch_.
  if (text_[pos_] != '"') return fail_at(pos_, "key must be a string");
  return read_string(key);
}

bool Cursor::expect_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_at_end(kEofObject);
  return fail_at(pos_, "expected `:`");
}

bool Cursor::finish() {
  if (peek() >= 0) return fail_at(pos_, "trailing characters");
  return true;
}

bool Cursor::skip_value() {
  Token token;
  if (!next_token(token)) return false;
  bool more = false;
  // next_token has already consumed scalars whole; lists and objects recurse once per member, with
  // keys read and dropped.
  if (token.kind == Token::Kind::List) {
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      if (!next_element(first, more)) return false;
      if (!more) return true;
      if (!skip_value()) return false;
    }
  }
  if (token.kind == Token::Kind::Object) {
    if (!enter()) return false;
    std::string_view key;
    for (bool first = true;; first = false) {
      if (!next_key(first, more, key)) return false;
      if (!more) return true;
      if (!expect_colon() || !skip_value()) return false;
    }
  }
  return true;
}

}  // namespace vemo::json::detail
