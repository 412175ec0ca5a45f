/*
 * Validates, repairs and trims UTF-8 text. The lossy copier and the fault finder share one
 * scanner, scan_sequence. It takes the allowed range for a lead byte's first continuation, and its
 * continuation count, from utf8_lead, then measures the longest valid prefix. Both callers resume
 * at the end of that prefix. Encoding a code point, testing for Unicode white space and trimming
 * it from either end complete the set, and the trims return views into their input rather than
 * copies.
 */
#include "vemo/sys/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vemo::sys {
namespace {

// Appended by utf8_lossy once in place of each broken sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The caller must leave at least eight readable bytes at p. memcpy avoids an unaligned load, and
// the mask tests the top bit of all eight bytes at once.
bool is_ascii_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// The longest valid prefix of the sequence whose lead byte (not ASCII) stands at `start`
// (inline: the tokenizer's check meets one for every character beyond ASCII).
struct Sequence {
  std::size_t end;  // one past the last byte of the prefix
  // True only when the lead expects continuations and all of them matched. A lead that expects
  // none, such as a stray continuation byte, yields end = start + 1 and false.
  bool complete;
};

inline Sequence scan_sequence(std::string_view bytes, std::size_t start) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(bytes[start]));
  std::size_t j = start + 1;
  int matched = 0;
  unsigned char low = lead.low;
  unsigned char high = lead.high;
  while (matched < lead.continuations && j < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[j]);
    // Only the first continuation uses the lead's narrower range; every later one resets to
    // 0x80..0xBF.
    if (b < low || b > high) break;
    low = 0x80;
    high = 0xBF;
    ++matched;
    ++j;
  }
  return {j, lead.continuations > 0 && matched == lead.continuations};
}

}  // namespace

// Writes the shortest form for the code point's range. For example, 0xE9 becomes 0xC3 (0xC0 | 3)
// and then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    const Sequence seq = scan_sequence(bytes, i);
    const std::size_t j = seq.end;
    if (seq.complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);  // the valid prefix of a broken sequence counts as one error
    }
    // Resuming at j, rather than past the byte that broke the sequence, lets that byte start the
    // next scan: "\xE2\x82\x28" gives one replacement and then "(". Each step advances at least
    // one byte, because end always lies past start.
    i = j;
  }
  return out;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      // Then ASCII eight bytes at a time: every text the tokenizer encodes is checked here.
      while (i + 8 <= bytes.size() && is_ascii_word(bytes.data() + i)) i += 8;
      continue;
    }
    const Sequence seq = scan_sequence(bytes, i);
    if (seq.complete) {
      i = seq.end;
      continue;
    }
    // Running out of text while still matching means the text was cut short, reported as length 0.
    // For example, "ab\xE2\x82" gives {2, 0}, while "x\xE2\x82\x28" stops at the '(' and gives {1,
    // 2}. The continuation check keeps a lone invalid byte at the very end from counting as cut
    // short.
    const bool cut_short = seq.end == bytes.size() && utf8_lead(static_cast<unsigned char>(bytes[i])).continuations > 0;
    return Utf8Fault{i, cut_short ? 0 : seq.end - i};
  }
  return std::nullopt;
}

bool is_unicode_space(char32_t c) {
  // Below 0x21, only space and tab through carriage return count as white space; 0x21..0x84 is
  // rejected without checking the longer list.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// A sequence cut off by the end of the text is never white space (it decodes as U+FFFD).
bool unicode_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  return is_unicode_space(decode_utf8(text, pos, length));
}

}  // namespace

std::string_view trim_leading_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!unicode_space_at(text, begin, length)) break;
    begin += length;
  }
  return text.substr(begin);
}

std::string_view trim_trailing_unicode_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t length = 0;
    if (!unicode_space_at(text.substr(0, end), start, length)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_trailing_unicode_space(trim_leading_unicode_space(text));
}

}  // namespace vemo::sys
