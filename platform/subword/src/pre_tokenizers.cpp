#include "vemo/subword/pre_tokenizers.hpp"

#include <array>

#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct ByteLevelTables {
  std::array<std::string, 256> chars;
  std::array<char32_t, 256> code_points{};
};

const ByteLevelTables& byte_level_tables() {
  static const ByteLevelTables tables = [] {
    ByteLevelTables t;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t.code_points[b] = printable ? char32_t(b) : next++;
      sys::append_utf8(t.chars[b], t.code_points[b]);
    }
    return t;
  }();
  return tables;
}

void push_ranges(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                 std::vector<Piece>& out) {
  for (auto [begin, end] : ranges) {
    if (begin == end) continue;
    out.push_back(Piece{piece.text.substr(begin, end - begin), piece.at_origin && begin == 0});
  }
}

template <class Predicate>
void split_on_chars(const Piece& piece, Predicate&& is_match, SplitBehavior behavior, std::vector<Piece>& out) {
  push_ranges(piece, split_ranges(find_char_spans(piece.text, is_match), behavior), out);
}

bool is_bert_punctuation(char32_t c) { return unicode::is_ascii_punctuation(c) || unicode::is_punctuation(c); }

std::string byte_level_map(std::string_view text) {
  const auto& tables = byte_level_tables();
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) out.append(tables.chars[static_cast<unsigned char>(ch)]);
  return out;
}

std::string replace_spaces(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    if (ch == ' ') {
      out.append(replacement);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

struct Step {
  const Piece& piece;
  std::vector<Piece>& out;

  Expected<void> operator()(const ByteLevelPreTokenizer& b) {
    Piece prefixed{piece.text, piece.at_origin};
    if (b.add_prefix_space && (prefixed.text.empty() || prefixed.text[0] != ' ')) prefixed.text.insert(0, " ");
    std::size_t first = out.size();
    if (b.regex) {
      auto spans = find_spans(Pattern{std::string(), b.regex}, prefixed.text);
      if (!spans) return std::unexpected(spans.error());
      push_ranges(prefixed, split_ranges(*spans, SplitBehavior::Isolated), out);
    } else if (!prefixed.text.empty()) {
      out.push_back(std::move(prefixed));
    }
    for (std::size_t i = first; i < out.size(); ++i) out[i].text = byte_level_map(out[i].text);
    return {};
  }

  Expected<void> operator()(const SplitPreTokenizer& s) {
    auto spans = find_spans(s.pattern, piece.text);
    if (!spans) return std::unexpected(spans.error());
    if (s.invert) {
      for (Span& span : *spans) span.is_match = !span.is_match;
    }
    push_ranges(piece, split_ranges(*spans, s.behavior), out);
    return {};
  }

  Expected<void> operator()(const MetaspacePreTokenizer& m) {
    std::string replacement;
    sys::append_utf8(replacement, m.replacement);
    Piece replaced{replace_spaces(piece.text, replacement), piece.at_origin};
    bool starts_with_replacement = replaced.text.starts_with(replacement);
    if ((m.prepend_scheme == PrependScheme::Always ||
         (m.prepend_scheme == PrependScheme::First && piece.at_origin)) &&
        !starts_with_replacement) {
      replaced.text.insert(0, replacement);
    }
    if (m.split) {
      char32_t r = m.replacement;
      split_on_chars(replaced, [r](char32_t c) { return c == r; }, SplitBehavior::MergedWithNext, out);
    } else if (!replaced.text.empty()) {
      out.push_back(std::move(replaced));
    }
    return {};
  }

  Expected<void> operator()(const WhitespacePreTokenizer&) {
    enum class Kind { Blank, Word, Other };
    auto kind_of = [](char32_t c) {
      if (unicode::is_word_char(c)) return Kind::Word;
      return sys::is_unicode_space(c) ? Kind::Blank : Kind::Other;
    };
    const std::string& text = piece.text;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t length = 0;
      Kind kind = kind_of(sys::decode_utf8(text, pos, length));
      std::size_t end = pos + length;
      while (end < text.size()) {
        std::size_t next_length = 0;
        if (kind_of(sys::decode_utf8(text, end, next_length)) != kind) break;
        end += next_length;
      }
      if (kind != Kind::Blank) out.push_back(Piece{text.substr(pos, end - pos), piece.at_origin && pos == 0});
      pos = end;
    }
    return {};
  }

  Expected<void> operator()(const WhitespaceSplitPreTokenizer&) {
    split_on_chars(piece, sys::is_unicode_space, SplitBehavior::Removed, out);
    return {};
  }

  Expected<void> operator()(const PunctuationPreTokenizer& p) {
    split_on_chars(piece, is_bert_punctuation, p.behavior, out);
    return {};
  }

  Expected<void> operator()(const DigitsPreTokenizer& d) {
    split_on_chars(piece, unicode::is_numeric,
                   d.individual_digits ? SplitBehavior::Isolated : SplitBehavior::Contiguous, out);
    return {};
  }

  Expected<void> operator()(const BertPreTokenizer&) {
    std::vector<Piece> words;
    split_on_chars(piece, sys::is_unicode_space, SplitBehavior::Removed, words);
    for (const Piece& word : words) split_on_chars(word, is_bert_punctuation, SplitBehavior::Isolated, out);
    return {};
  }

  Expected<void> operator()(const CharDelimiterSplitPreTokenizer& c) {
    char32_t delimiter = c.delimiter;
    split_on_chars(piece, [delimiter](char32_t ch) { return ch == delimiter; }, SplitBehavior::Removed, out);
    return {};
  }
};

}  // namespace

Expected<ByteLevelPreTokenizer> ByteLevelPreTokenizer::make(bool add_prefix_space, bool use_regex) {
  ByteLevelPreTokenizer b;
  b.add_prefix_space = add_prefix_space;
  if (use_regex) {
    auto regex = Regex::compile(kByteLevelPattern);
    if (!regex) return std::unexpected(regex.error());
    b.regex = *regex;
  }
  return b;
}

Expected<void> pre_tokenize(const std::vector<PreTokenizer>& steps, std::vector<Piece>& pieces) {
  std::vector<Piece> next;
  for (const PreTokenizer& step : steps) {
    next.clear();
    next.reserve(pieces.size());
    for (const Piece& piece : pieces) {
      auto done = std::visit(Step{piece, next}, step);
      if (!done) return done;
    }
    pieces.swap(next);
  }
  return {};
}

const std::string& byte_level_char(unsigned char byte) { return byte_level_tables().chars[byte]; }

int byte_level_byte(char32_t c) {
  static const std::array<int, 324> reverse = [] {
    std::array<int, 324> r;
    r.fill(-1);
    const auto& tables = byte_level_tables();
    for (int b = 0; b < 256; ++b) r[tables.code_points[b]] = b;
    return r;
  }();
  return c < reverse.size() ? reverse[c] : -1;
}

}  // namespace vemo::subword
