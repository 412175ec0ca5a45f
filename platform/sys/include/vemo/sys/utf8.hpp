#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::sys {

// What a byte allows as the first of a sequence of two or more: how many continuation bytes
// follow, and the range of the first of them (which excludes overlong forms, surrogates and
// code points above U+10FFFF). ASCII and bytes that cannot lead have no continuations.
struct Utf8Lead {
  int continuations;
  unsigned char low;
  unsigned char high;
};

// Looked up, not branched on: the JSON reader and the tokenizer's check meet it for every
// character beyond ASCII.
inline constexpr std::array<Utf8Lead, 256> kUtf8Leads = [] {
  std::array<Utf8Lead, 256> leads{};
  for (int b = 0xC2; b <= 0xDF; ++b) leads[b] = {1, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) leads[b] = {2, 0x80, 0xBF};
  for (int b = 0xF0; b <= 0xF4; ++b) leads[b] = {3, 0x80, 0xBF};
  leads[0xE0].low = 0xA0;
  leads[0xED].high = 0x9F;
  leads[0xF0].low = 0x90;
  leads[0xF4].high = 0x8F;
  return leads;
}();

constexpr Utf8Lead utf8_lead(unsigned char b) { return kUtf8Leads[b]; }

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The byte count a sequence claims by its first byte's high bits alone, unchecked: what the
// stepping below goes by, where the table above would refuse.
constexpr std::size_t utf8_claimed_length(unsigned char b0) {
  return b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
}

// The code point of the sequence starting at `pos` (< text.size()); `length` receives its byte
// count. Reads stay inside the text: a sequence cut off by its end is U+FFFD over the bytes that
// are left. Any other ill-formed sequence gives some code point without a fault; callers that
// need the true one check the text first.
inline char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  length = utf8_claimed_length(b0);
  if (length > left) {
    length = left;
    return kReplacementChar;
  }
  if (length == 2) return (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
  if (length == 3) return (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  return (char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
         (s[3] & 0x3F);
}

// The byte count of the sequence starting at `pos` (< text.size()) as decode_utf8 steps over it.
inline std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  const std::size_t length = utf8_claimed_length(static_cast<unsigned char>(text[pos]));
  const std::size_t left = text.size() - pos;
  return length < left ? length : left;
}

void append_utf8(std::string& out, char32_t code);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Where a text stops being UTF-8: the start of the first bad sequence and the length of its
// valid prefix plus the offending byte; length 0 when the text ends inside the sequence.
struct Utf8Fault {
  std::size_t index;
  std::size_t length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// The White_Space property.
bool is_unicode_space(char32_t c);

// Valid UTF-8 without leading and trailing Unicode white space, or without only one of them.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_leading_unicode_space(std::string_view text);
std::string_view trim_trailing_unicode_space(std::string_view text);

}  // namespace vemo::sys
