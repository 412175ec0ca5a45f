#include "vemo/subword/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vemo/sys/utf8.hpp"

namespace vemo::subword::unicode {

namespace {

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

}  // namespace

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto k = category(c);
  return (k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO) ||
         (k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO);
}

bool is_punctuation(char32_t c) {
  auto k = category(c);
  return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_other(char32_t c) {
  auto k = category(c);
  return k >= UTF8PROC_CATEGORY_CC && k <= UTF8PROC_CATEGORY_CO;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  // Letter-like symbols that count as alphabetic: circled, parenthesized and squared letters.
  if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
      (c >= 0x1F170 && c <= 0x1F189)) {
    return true;
  }
  auto k = category(c);
  return (k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_ND) || k == UTF8PROC_CATEGORY_NL ||
         k == UTF8PROC_CATEGORY_PC;
}

bool is_mark(char32_t c) {
  auto k = category(c);
  return k >= UTF8PROC_CATEGORY_MN && k <= UTF8PROC_CATEGORY_ME;
}

bool is_mark_nonspacing(char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; }

std::string to_lowercase(std::string_view text) {
  return *to_lowercase(text, [](std::size_t) -> Expected<void> { return {}; });
}

Expected<std::string> to_lowercase(std::string_view text, SizeCheck check_size) {
  // Most characters keep their length, so the text's own size is asked once; a character that
  // grows asks again.
  SizeGate gate(check_size);
  if (auto fits = gate.allow(text.size()); !fits) return std::unexpected(fits.error());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++pos;
      continue;
    }
    std::size_t length = 0;
    char32_t c = sys::decode_utf8(text, pos, length);
    if (c == 0x130) {
      // The one character whose lowercase form is two characters.
      out.append("i\xCC\x87");
    } else {
      sys::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    pos += length;
    if (auto fits = gate.allow(out.size()); !fits) return std::unexpected(fits.error());
  }
  return out;
}

namespace {

const utf8proc_property_t* property(char32_t c) { return utf8proc_get_property(static_cast<utf8proc_int32_t>(c)); }

// A character that every normal form leaves as it is and that never combines with the
// character before it: text can be normalized piecewise, cut before such characters.
bool is_inert(char32_t c) {
  if (c < 0x80) return true;
  // Hangul syllables and conjoining jamo decompose and compose by rule, not by table.
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7A3)) return false;
  const utf8proc_property_t* p = property(c);
  bool composes_with_previous = p->comb_index != UINT16_MAX && p->comb_index >= 0x8000;
  return p->combining_class == 0 && p->decomp_seqindex == UINT16_MAX && !composes_with_previous;
}

std::size_t utf8_size(utf8proc_int32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Normalizes the stretches of a text that a normal form may change. The characters are
// decomposed one at a time and their marks put in canonical order here, by a stable sort of each
// run of marks by combining class, as the Unicode library's own reordering would put them but in
// n log n steps rather than its exchange sort's n squared; the library then composes. The
// decomposed characters are held only back to the last inert one, so memory follows the longest
// run of marks, not the text.
class FormMapper {
 public:
  FormMapper(NormalForm form, std::string& out, SizeGate& gate) : out_(out), gate_(gate) {
    options_ = UTF8PROC_STABLE;
    switch (form) {
      case NormalForm::Nfc: options_ |= UTF8PROC_COMPOSE; break;
      case NormalForm::Nfd: options_ |= UTF8PROC_DECOMPOSE; break;
      case NormalForm::Nfkc: options_ |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
      case NormalForm::Nfkd: options_ |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
    }
  }

  Expected<void> map(std::string_view stretch) {
    std::size_t pos = 0;
    while (pos < stretch.size()) {
      std::size_t length = 0;
      const char32_t c = sys::decode_utf8(stretch, pos, length);
      pos += length;
      utf8proc_int32_t parts[kMaxParts];
      int boundclass = 0;
      const utf8proc_ssize_t count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, kMaxParts,
                                                             static_cast<utf8proc_option_t>(options_), &boundclass);
      if (count < 0) return error(std::string("unicode normalization failed: ") + utf8proc_errmsg(count));
      if (count > kMaxParts) return error("unicode normalization failed: a decomposition is too long");
      for (utf8proc_ssize_t k = 0; k < count; ++k) {
        if (!held_.empty() && is_inert(static_cast<char32_t>(parts[k]))) {
          if (auto done = flush(); !done) return done;
        }
        held_.push_back(parts[k]);
        held_bytes_ += utf8_size(parts[k]);
      }
      // Composing never makes the held characters longer.
      if (auto fits = gate_.allow(out_.size() + held_bytes_); !fits) return fits;
    }
    return flush();
  }

 private:
  static constexpr utf8proc_ssize_t kMaxParts = 32;  // the longest decomposition is 18 characters

  Expected<void> flush() {
    if (held_.empty()) return {};
    // A lone character has nothing to order or compose with, and a decomposed form composes
    // nothing: the library is asked only to compose runs of two or more.
    if (held_.size() > 1) sort_marks();
    if (held_.size() == 1 || !(options_ & UTF8PROC_COMPOSE)) {
      for (utf8proc_int32_t c : held_) sys::append_utf8(out_, static_cast<char32_t>(c));
      held_.clear();
      held_bytes_ = 0;
      return {};
    }
    const auto count = static_cast<utf8proc_ssize_t>(held_.size());
    held_.push_back(0);  // room for the terminating NUL the library writes
    const utf8proc_ssize_t length = utf8proc_reencode(held_.data(), count, static_cast<utf8proc_option_t>(options_));
    if (length < 0) return error(std::string("unicode normalization failed: ") + utf8proc_errmsg(length));
    out_.append(reinterpret_cast<const char*>(held_.data()), static_cast<std::size_t>(length));
    held_.clear();
    held_bytes_ = 0;
    return {};
  }

  void sort_marks() {
    auto combining_class = [](utf8proc_int32_t c) { return property(static_cast<char32_t>(c))->combining_class; };
    auto begin = held_.begin();
    while (begin != held_.end()) {
      begin = std::find_if(begin, held_.end(), [&](utf8proc_int32_t c) { return combining_class(c) != 0; });
      auto end = std::find_if(begin, held_.end(), [&](utf8proc_int32_t c) { return combining_class(c) == 0; });
      if (end - begin > 1) {
        std::stable_sort(begin, end, [&](utf8proc_int32_t a, utf8proc_int32_t b) {
          return combining_class(a) < combining_class(b);
        });
      }
      begin = end;
    }
  }

  std::string& out_;
  SizeGate& gate_;
  int options_ = 0;
  std::vector<utf8proc_int32_t> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace

// Only the stretches around characters that a normal form may change go through the mapper.
Expected<std::string> normalize(std::string_view text, NormalForm form, SizeCheck check_size) {
  std::string out;
  SizeGate gate(check_size);
  FormMapper mapper(form, out, gate);
  std::size_t flushed = 0;       // text before this is in out
  std::size_t last_inert = 0;    // start of the last inert character
  std::size_t hot_start = std::string_view::npos;
  auto flush_hot = [&](std::size_t end) -> Expected<void> {
    if (auto fits = gate.allow(out.size() + hot_start - flushed); !fits) return fits;
    out.append(text.substr(flushed, hot_start - flushed));
    if (auto done = mapper.map(text.substr(hot_start, end - hot_start)); !done) return done;
    flushed = end;
    hot_start = std::string_view::npos;
    return {};
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    char32_t c = static_cast<unsigned char>(text[pos]) < 0x80 ? (length = 1, char32_t(text[pos])) : sys::decode_utf8(text, pos, length);
    if (is_inert(c)) {
      if (hot_start != std::string_view::npos) {
        if (auto done = flush_hot(pos); !done) return std::unexpected(done.error());
      }
      last_inert = pos;
    } else if (hot_start == std::string_view::npos) {
      hot_start = std::max(last_inert, flushed);
    }
    pos += length;
  }
  if (hot_start != std::string_view::npos) {
    if (auto done = flush_hot(text.size()); !done) return std::unexpected(done.error());
  }
  if (auto fits = gate.allow(out.size() + text.size() - flushed); !fits) return std::unexpected(fits.error());
  if (flushed == 0 && out.empty()) return std::string(text);
  out.append(text.substr(flushed));
  return out;
}

Expected<std::string> normalize(std::string_view text, NormalForm form) {
  return normalize(text, form, [](std::size_t) -> Expected<void> { return {}; });
}

std::string_view Graphemes::next() {
  if (pos_ >= text_.size()) return {};
  const std::size_t start = pos_;
  std::size_t length = 0;
  char32_t previous = sys::decode_utf8(text_, pos_, length);
  pos_ += length;
  while (pos_ < text_.size()) {
    const char32_t c = sys::decode_utf8(text_, pos_, length);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous), static_cast<utf8proc_int32_t>(c),
                                         &state_)) {
      break;
    }
    previous = c;
    pos_ += length;
  }
  return text_.substr(start, pos_ - start);
}

}  // namespace vemo::subword::unicode
