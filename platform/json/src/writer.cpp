/*
 * Serializes a Value to compact JSON with no blanks: write builds one string, and write_value
 * visits the variant, recursing into lists and objects in their stored order. Strings are escaped
 * by write_string and integers are printed with to_chars. Doubles go through format_double, which
 * always shows a point or an exponent so that a float reads back as a float, and which writes
 * non-finite values as null.
 */
#include "vemo/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vemo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than the quote and the backslash, stay in the current run and are
    // copied by one append. Bytes 0x80 and above pass through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies the run after the last escaped byte, or the whole string when no byte was escaped.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Int>
void write_integer(std::string& out, Int v) {
  // Twenty-four bytes hold any 64-bit integer with its sign, which needs at most 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          write_integer(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, v);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            write_value(out, v[i]);
          }
          out.push_back(']');
        } else {
          static_assert(std::is_same_v<T, Object>);
          out.push_back('{');
          bool first = true;
          for (const auto& [name, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, name);
            out.push_back(':');
            write_value(out, member);
          }
          out.push_back('}');
        }
      },
      value.storage());
}

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  // Zero keeps its sign, so -0.0 writes as "-0.0".
  if (value == 0) return out + "0.0";

  // The shortest round-trip digits come from the scientific form: "d[.ddd]e±x".
  char buf[32];
  // The sign is already written, so only the magnitude is formatted here.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr);
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // digits gets the significant digits with the point dropped: "1.2345e+03" gives 12345, and
  // "1e+02" gives 1.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int g = 0;
  std::string_view exp = sci.substr(e + 1);
  // from_chars does not accept a leading +, so the + is removed, while a - is parsed: "e-07" gives
  // -7.
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), g);

  const int n = static_cast<int>(digits.size());
  // Plain notation is used for exponents from -5 through 15, and scientific notation beyond them.
  if (g >= -5 && g <= 15) {
    // All digits fall before the point: 100 has digits 1 and g 2, so two zeros are padded and the
    // result is 100.0.
    if (n <= g + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(g + 1 - n), '0');
      out += ".0";
    } else if (g >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(g + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(g + 1));
    } else {
      // Values below 1 are written here: 0.00123 has g -3, so two zeros follow "0." before 123.
      out += "0.";
      out.append(static_cast<std::size_t>(-g - 1), '0');
      out += digits;
    }
  } else {
    // 1e16 writes as 1e+16 and 1.5e-7 as 1.5e-7, with no leading zeros in the exponent.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(g < 0 ? '-' : '+');
    write_integer(out, g < 0 ? -g : g);
  }
  return out;
}

std::string write(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace vemo::json
