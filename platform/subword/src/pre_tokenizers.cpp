/*
 * Runs a list of pre-tokenizer steps over a piece of text, each step splitting or rewriting it and
 * handing every piece it makes to the next step through a sink, down to the caller's sink. Step
 * dispatches on the kind of step with std::visit, and most kinds cut their piece through
 * split_into and SplitRanges, by a character test or by a pattern. A step that lengthens text
 * charges the added bytes to the shared GrowthBound before building them, and pattern searches
 * spend from its work budget. The byte-level tables are built once and serve both the ByteLevel
 * step and the lookups at the end.
 */
#include "vemo/subword/pre_tokenizers.hpp"

#include <algorithm>
#include <array>

#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

// Pieces are contractions, runs of letters, runs of digits or runs of other non-blank characters,
// each with an optional leading blank; a run of blanks that stops before a non-blank leaves its
// last blank to the piece after it.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// For each byte: the UTF-8 text it maps to, that text's code point, and the bytes the mapping
// adds.
struct ByteLevelTables {
  std::array<std::string, 256> chars;
  std::array<char32_t, 256> code_points{};
  std::array<unsigned char, 256> growth{};  // chars[b].size() - 1
};

const ByteLevelTables& byte_level_tables() {
  static const ByteLevelTables tables = [] {
    ByteLevelTables t;
    // The printable ranges hold 94 + 12 + 82 = 188 bytes, so the other 68 bytes take code points
    // 256 through 323 in byte order; that is why the reverse table has 324 entries.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t.code_points[b] = printable ? char32_t(b) : next++;
      sys::append_utf8(t.chars[b], t.code_points[b]);
      // A printable ASCII byte maps to itself and adds 0; every other byte becomes a two-byte
      // character and adds 1.
      t.growth[b] = static_cast<unsigned char>(t.chars[b].size() - 1);
    }
    return t;
  }();
  return tables;
}

// Hands on the non-empty ranges of a piece that a split keeps.
Expected<void> split_into(Piece piece, SplitBehavior behavior, const PieceSink& emit,
                          FunctionRef<Expected<void>(SplitRanges&)> find) {
  // Empty ranges are dropped, and only a range at byte 0 of a piece that was itself at the origin
  // stays at the origin.
  auto hand_on = [&](std::size_t begin, std::size_t end) -> Expected<void> {
    if (begin == end) return {};
    return emit(Piece{piece.text.substr(begin, end - begin), piece.at_origin && begin == 0});
  };
  SplitRanges ranges(behavior, hand_on);
  // finish hands on a range that SplitRanges still holds, so it must come after every span has
  // been added.
  if (auto done = find(ranges); !done) return done;
  return ranges.finish();
}

template <class Predicate>
Expected<void> split_on_chars(Piece piece, Predicate&& is_match, SplitBehavior behavior, const PieceSink& emit) {
  return split_into(piece, behavior, emit, [&](SplitRanges& ranges) {
    return for_each_char_span(piece.text, is_match, [&](const Span& span) { return ranges.add(span); });
  });
}

// With `invert`, the pattern's matches count as the text between them and the other way round.
Expected<void> split_on_pattern(Piece piece, const Pattern& pattern, bool invert, SplitBehavior behavior,
                                const PieceSink& emit, WorkBudget& work) {
  return split_into(piece, behavior, emit, [&](SplitRanges& ranges) {
    return for_each_span(pattern, piece.text, work, [&](Span span) {
      // The span is a copy, so flipping it changes only what SplitRanges sees.
      if (invert) span.is_match = !span.is_match;
      return ranges.add(span);
    });
  });
}

bool is_bert_punctuation(char32_t c) { return unicode::is_ascii_punctuation(c) || unicode::is_punctuation(c); }

std::size_t byte_level_growth(std::string_view text) {
  const auto& tables = byte_level_tables();
  std::size_t grown = 0;
  for (char ch : text) grown += tables.growth[static_cast<unsigned char>(ch)];
  return grown;
}

void byte_level_map(std::string_view text, std::string& out) {
  const auto& tables = byte_level_tables();
  out.clear();
  for (char ch : text) out.append(tables.chars[static_cast<unsigned char>(ch)]);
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
  Piece piece;
  PieceSink emit;
  GrowthBound& bound;

  Expected<void> operator()(const ByteLevelPreTokenizer& b) {
    std::string_view text = piece.text;
    std::string prefixed;
    // An empty text gets the blank too.
    if (b.add_prefix_space && (text.empty() || text[0] != ' ')) {
      prefixed.reserve(text.size() + 1);
      prefixed.push_back(' ');
      prefixed.append(text);
      text = prefixed;
    }
    // The added blank, 0 or 1 byte, is charged before any mapping.
    if (auto fits = bound.add(text.size() - piece.text.size(), "ByteLevel pre_tokenizer"); !fits) return fits;
    std::string mapped;
    auto map_on = [&](Piece part) -> Expected<void> {
      // What the mapping adds is counted before it is built.
      if (auto fits = bound.add(byte_level_growth(part.text), "ByteLevel pre_tokenizer"); !fits) return fits;
      // mapped is reused for each part, so the sink must be done with a piece before the next part
      // overwrites it.
      byte_level_map(part.text, mapped);
      return emit(Piece{mapped, part.at_origin});
    };
    const Piece whole{text, piece.at_origin};
    // Without a regex the whole text is mapped as one piece, and an empty text makes no piece.
    if (!b.regex) return whole.text.empty() ? Expected<void>{} : map_on(whole);
    return split_on_pattern(whole, Pattern{std::string(), b.regex}, false, SplitBehavior::Isolated, map_on,
                            bound.work());
  }

  Expected<void> operator()(const SplitPreTokenizer& s) {
    return split_on_pattern(piece, s.pattern, s.invert, s.behavior, emit, bound.work());
  }

  Expected<void> operator()(const MetaspacePreTokenizer& m) {
    std::string replacement;
    sys::append_utf8(replacement, m.replacement);
    // What the replacement adds is counted before it is built. The text starts with the
    // replacement once replaced when it starts with a blank or with the replacement itself.
    const bool starts_with_replacement = piece.text.starts_with(' ') || piece.text.starts_with(replacement);
    // With PrependScheme::First only the piece at the origin of the text gets the prefix.
    const bool prepend = (m.prepend_scheme == PrependScheme::Always ||
                          (m.prepend_scheme == PrependScheme::First && piece.at_origin)) &&
                         !starts_with_replacement;
    const auto blanks = static_cast<std::size_t>(std::count(piece.text.begin(), piece.text.end(), ' '));
    // With a three-byte replacement, "a b c" to be prefixed grows by 2 blanks × 2 + 3 = 7 bytes.
    const std::size_t grown = blanks * (replacement.size() - 1) + (prepend ? replacement.size() : 0);
    if (auto fits = bound.add(grown, "Metaspace pre_tokenizer"); !fits) return fits;
    std::string replaced = replace_spaces(piece.text, replacement);
    if (prepend) replaced.insert(0, replacement);
    Piece whole{replaced, piece.at_origin};
    if (m.split) {
      char32_t r = m.replacement;
      // Each replacement character starts a new piece that carries the text up to the next one.
      return split_on_chars(whole, [r](char32_t c) { return c == r; }, SplitBehavior::MergedWithNext, emit);
    }
    if (replaced.empty()) return {};
    return emit(whole);
  }

  Expected<void> operator()(const WhitespacePreTokenizer&) {
    // The text is cut into maximal runs of one kind; blank runs are dropped, so a word run next to
    // an Other run gives two pieces.
    enum class Kind { Blank, Word, Other };
    auto kind_of = [](char32_t c) {
      if (unicode::is_word_char(c)) return Kind::Word;
      return sys::is_unicode_space(c) ? Kind::Blank : Kind::Other;
    };
    std::string_view text = piece.text;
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
      // A piece is at the origin only when it begins at byte 0.
      if (kind != Kind::Blank) {
        if (auto done = emit(Piece{text.substr(pos, end - pos), piece.at_origin && pos == 0}); !done) return done;
      }
      pos = end;
    }
    return {};
  }

  Expected<void> operator()(const WhitespaceSplitPreTokenizer&) {
    return split_on_chars(piece, sys::is_unicode_space, SplitBehavior::Removed, emit);
  }

  Expected<void> operator()(const PunctuationPreTokenizer& p) {
    return split_on_chars(piece, is_bert_punctuation, p.behavior, emit);
  }

  Expected<void> operator()(const DigitsPreTokenizer& d) {
    return split_on_chars(piece, unicode::is_numeric,
                          d.individual_digits ? SplitBehavior::Isolated : SplitBehavior::Contiguous, emit);
  }

  Expected<void> operator()(const BertPreTokenizer&) {
    // Blanks are removed first, then punctuation in each word is cut out as pieces of its own.
    auto split_word = [&](Piece word) {
      return split_on_chars(word, is_bert_punctuation, SplitBehavior::Isolated, emit);
    };
    return split_on_chars(piece, sys::is_unicode_space, SplitBehavior::Removed, split_word);
  }

  Expected<void> operator()(const CharDelimiterSplitPreTokenizer& c) {
    char32_t delimiter = c.delimiter;
    return split_on_chars(piece, [delimiter](char32_t ch) { return ch == delimiter; }, SplitBehavior::Removed, emit);
  }
};

// Past this many steps a piece goes through the rest one step at a time over a list of what
// comes out, so that the depth of calls stays bounded whatever a file holds.
constexpr std::size_t kStreamedSteps = 16;

Expected<void> run_rest_over_lists(const std::vector<PreTokenizer>& steps, std::size_t k, Piece piece,
                                   const PieceSink& sink, GrowthBound& bound) {
  // Pieces are copied because what a step emits may view a buffer the step reuses or frees when it
  // returns.
  struct Owned {
    std::string text;
    bool at_origin;
  };
  std::vector<Owned> pieces{Owned{std::string(piece.text), piece.at_origin}};
  std::vector<Owned> next;
  auto keep = [&](Piece p) -> Expected<void> {
    next.push_back(Owned{std::string(p.text), p.at_origin});
    return {};
  };
  for (; k < steps.size(); ++k) {
    next.clear();
    for (const Owned& p : pieces) {
      // Every piece passes step k before any passes step k + 1, so the sink sees nothing until all
      // steps are done.
      if (auto done = std::visit(Step{Piece{p.text, p.at_origin}, PieceSink(keep), bound}, steps[k]); !done) return done;
    }
    pieces.swap(next);
  }
  for (const Owned& p : pieces) {
    if (auto done = sink(Piece{p.text, p.at_origin}); !done) return done;
  }
  return {};
}

Expected<void> run_steps(const std::vector<PreTokenizer>& steps, std::size_t k, Piece piece, const PieceSink& sink,
                         GrowthBound& bound) {
  if (k == steps.size()) return sink(piece);
  if (k >= kStreamedSteps) return run_rest_over_lists(steps, k, piece, sink, bound);
  // Each piece a step emits goes through all later steps before the step goes on, so each step
  // adds frames to the call depth; kStreamedSteps caps that.
  auto next_step = [&](Piece next) { return run_steps(steps, k + 1, next, sink, bound); };
  return std::visit(Step{piece, PieceSink(next_step), bound}, steps[k]);
}

}  // namespace

Expected<ByteLevelPreTokenizer> ByteLevelPreTokenizer::make(bool add_prefix_space, bool use_regex) {
  ByteLevelPreTokenizer b;
  b.add_prefix_space = add_prefix_space;
  // Without the regex, regex stays empty and the ByteLevel step maps its text as one piece.
  if (use_regex) {
    auto regex = Regex::compile(kByteLevelPattern);
    if (!regex) return std::unexpected(regex.error());
    b.regex = *regex;
  }
  return b;
}

Expected<void> pre_tokenize(const std::vector<PreTokenizer>& steps, Piece piece, PieceSink sink, GrowthBound& bound) {
  return run_steps(steps, 0, piece, sink, bound);
}

Expected<void> pre_tokenize(const std::vector<PreTokenizer>& steps, Piece piece, PieceSink sink) {
  // The bound is sized from this piece alone, for callers that do not share one across pieces.
  GrowthBound bound(piece.text.size());
  return pre_tokenize(steps, piece, sink, bound);
}

const std::string& byte_level_char(unsigned char byte) { return byte_level_tables().chars[byte]; }

int byte_level_byte(char32_t c) {
  static const std::array<int, 324> reverse = [] {
    std::array<int, 324> r;
    r.fill(-1);
    const auto& tables = byte_level_tables();
    // A printable byte's own value points back to it; a non-printable byte's value stays -1, since
    // that byte maps to 256 or above.
    for (int b = 0; b < 256; ++b) r[tables.code_points[b]] = b;
    return r;
  }();
  // Code points from 324 up map to no byte.
  return c < reverse.size() ? reverse[c] : -1;
}

}  // namespace vemo::subword
