/*
 * Turns token texts back into one text by running decoder steps in order over one shared vector of
 * tokens. Each Chain overload rewrites the tokens in place. After each step, decode_tokens holds
 * the new total to the caller's byte limit and spends it on a GrowthBound seeded with the input
 * size, so the outputs of all steps add up. past_most_bytes, carried back in DecodeError, tells a
 * failure against the caller's limit apart from any other failure.
 */
#include "vemo/subword/decoders.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vemo/subword/occurrences.hpp"
#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

using Tokens = std::vector<std::string>;

// Copies the gap before each match, then the replacement, then moves pos past the match; the tail
// is appended last. For "a .b ." with from " ." and to ".", the matches at 1 and 4 give "a.b.".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for_each_occurrence(from, text, Overlap::Skipped, [&](std::size_t found) {
    out.append(text.substr(pos, found - pos));
    out.append(to);
    pos = found + from.size();
    return true;
  });
  out.append(text.substr(pos));
  return out;
}

// Rejoins the spaces that word splitting put before punctuation and contractions.
std::string cleanup(std::string text) {
  // The rules run one after another, each over the whole text the earlier ones left. "it 's fine
  // ." becomes "it 's fine." after the " ." rule, then "it's fine." after the " 's" rule.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},   {" ?", "?"},   {" !", "!"},   {" ,", ","},         {" ' ", "'"},   {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  for (auto [from, to] : kRules) text = replace_all(text, from, to);
  return text;
}

// A byte token is exactly six bytes: "<0x", two hex digits of either case, then ">". "<0x4A>"
// gives 4*16+10 = 74, while "<0x4G>" gives nothing and stays plain text in ByteFallback.
std::optional<unsigned char> byte_token(std::string_view token) {
  if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return std::nullopt;
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  int high = hex(token[3]), low = hex(token[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

std::size_t total_size(const Tokens& tokens) {
  std::size_t total = 0;
  for (const std::string& token : tokens) total += token.size();
  return total;
}

// One visit's view of decode_tokens' state: the tokens that every overload rewrites in place, the
// growth bound, the caller's limit, and the flag that marks a failure against that limit.
struct Chain {
  Tokens& tokens;
  GrowthBound& bound;
  std::size_t most_bytes;
  bool& past_most_bytes;

  // Every step's text, not only the last, is held to the caller's limit.
  Expected<void> within_most_bytes(std::size_t size) {
    if (size <= most_bytes) return {};
    past_most_bytes = true;
    return error(fmt::format("a decoder would build a text of {} bytes, past the {} bytes asked for", size, most_bytes));
  }

  // A token with any character outside the byte-level mapping is rolled back to mark and kept as
  // its own text. All tokens join into one, passed through utf8_lossy because the bytes need not
  // be valid UTF-8.
  Expected<void> operator()(const ByteLevelDecoder&) {
    std::string bytes;
    for (const std::string& token : tokens) {
      std::size_t mark = bytes.size();
      std::size_t pos = 0;
      bool all_bytes = true;
      while (pos < token.size()) {
        std::size_t length = 0;
        int byte = byte_level_byte(sys::decode_utf8(token, pos, length));
        if (byte < 0) {
          all_bytes = false;
          break;
        }
        bytes.push_back(static_cast<char>(byte));
        pos += length;
      }
      if (!all_bytes) {
        bytes.resize(mark);
        bytes.append(token);
      }
    }
    tokens.assign(1, sys::utf8_lossy(bytes));
    return {};
  }

  // The replacement character becomes a blank. The exception is the first token under any scheme
  // but Never, where the encoder put it, so it is dropped: with replacement R and Always, "RHi"
  // and "Rthere" give "Hi" and " there".
  Expected<void> operator()(const MetaspaceDecoder& m) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& token = tokens[i];
      std::string out;
      out.reserve(token.size());
      std::size_t pos = 0;
      while (pos < token.size()) {
        std::size_t length = 0;
        char32_t c = sys::decode_utf8(token, pos, length);
        if (c != m.replacement) {
          out.append(token, pos, length);
        } else if (i != 0 || m.prepend_scheme == PrependScheme::Never) {
          out.push_back(' ');
        }
        pos += length;
      }
      tokens[i] = std::move(out);
    }
    return {};
  }

  // With prefix "##", the tokens "un", "##able", "it" become "un", "able", " it". cleanup runs on
  // each token alone, so its rules match only inside one token.
  Expected<void> operator()(const WordPieceDecoder& w) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      if (i != 0) {
        if (token.starts_with(w.prefix)) {
          token.erase(0, w.prefix.size());
        } else {
          token = std::string(" ").append(token);
        }
      }
      if (w.cleanup) token = cleanup(std::move(token));
    }
    return {};
  }

  // The suffix ends a word: "hi</w>" gives "hi " in the middle and "hi" as the last token.
  Expected<void> operator()(const BpeDecoder& b) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      tokens[i] = replace_all(tokens[i], b.suffix, i + 1 == tokens.size() ? "" : " ");
    }
    return {};
  }

  // Runs of consecutive byte tokens gather in pending. A run becomes one token when it is valid
  // UTF-8, and one replacement string per byte otherwise. Flushing before each other token and
  // once at the end keeps the order.
  Expected<void> operator()(const ByteFallbackDecoder&) {
    Tokens out;
    out.reserve(tokens.size());
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      if (!sys::first_utf8_fault(pending)) {
        out.push_back(pending);
      } else {
        for (std::size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (std::string& token : tokens) {
      if (auto byte = byte_token(token)) {
        pending.push_back(static_cast<char>(*byte));
        continue;
      }
      flush();
      out.push_back(std::move(token));
    }
    flush();
    tokens = std::move(out);
    return {};
  }

  Expected<void> operator()(const FuseDecoder&) {
    std::string joined;
    for (const std::string& token : tokens) joined.append(token);
    tokens.assign(1, std::move(joined));
    return {};
  }

  // Counts characters, not bytes, and each side stops at the first other character. "  ab " with
  // start 1, stop 2 and a blank gives start_cut 1 and stop_cut 4, leaving " ab". A token made only
  // of cut characters can leave stop_cut at or below start_cut, and it is emptied.
  Expected<void> operator()(const StripDecoder& s) {
    for (std::string& token : tokens) {
      std::vector<std::pair<std::size_t, char32_t>> chars;  // (byte offset, character)
      std::size_t pos = 0;
      while (pos < token.size()) {
        std::size_t length = 0;
        chars.emplace_back(pos, sys::decode_utf8(token, pos, length));
        pos += length;
      }
      std::size_t start_cut = 0;
      for (std::size_t i = 0; i < std::min(s.start, chars.size()); ++i) {
        if (chars[i].second != s.content) break;
        start_cut = i + 1;
      }
      std::size_t stop_cut = chars.size();
      for (std::size_t i = 0; i < std::min(s.stop, chars.size()); ++i) {
        std::size_t index = chars.size() - i - 1;
        if (chars[index].second != s.content) break;
        stop_cut = index;
      }
      if (stop_cut <= start_cut) {
        token.clear();
        continue;
      }
      std::size_t begin = chars[start_cut].first;
      std::size_t end = stop_cut < chars.size() ? chars[stop_cut].first : token.size();
      token = token.substr(begin, end - begin);
    }
    return {};
  }

  // The one decoder whose growth the file chooses: the tokens' total is checked before each
  // token grows.
  Expected<void> operator()(const ReplaceDecoder& r) {
    // total tracks the tokens' sum, so others is everything but this token. With tokens of 3, 5
    // and 2 bytes, a second token replaced into 8 bytes is checked as 13.
    std::size_t total = total_size(tokens);
    for (std::string& token : tokens) {
      const std::size_t others = total - token.size();
      auto replaced = replace_matches(r.pattern, token, r.content,
                                      [&](std::size_t size) -> Expected<void> {
                                        // The caller's limit is tried first, so a text past both
                                        // limits counts as past_most_bytes. check only tests the
                                        // bound; the spending happens after the step, in
                                        // decode_tokens.
                                        if (auto fits = within_most_bytes(others + size); !fits) return fits;
                                        return bound.check(others + size, "Replace decoder");
                                      },
                                      bound.work());
      if (!replaced) return std::unexpected(replaced.error());
      token = std::move(*replaced);
      total = others + token.size();
    }
    return {};
  }

  // Duplicates are judged on the input tokens, before the pad text is removed, and tokens left
  // empty are dropped. So "h", "h", "<pad>", "i" gives "h" and "i".
  Expected<void> operator()(const CtcDecoder& c) {
    Tokens out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string replaced = replace_all(tokens[i], c.pad_token, "");
      if (c.cleanup) replaced = replace_all(cleanup(std::move(replaced)), c.word_delimiter_token, " ");
      if (!replaced.empty()) out.push_back(std::move(replaced));
    }
    tokens = std::move(out);
    return {};
  }
};

}  // namespace

std::expected<std::string, DecodeError> decode_tokens(const std::vector<Decoder>& steps, Tokens tokens,
                                                      std::size_t most_bytes) {
  // The other decoders grow tokens by a fixed amount at most (a blank, a U+FFFD for a byte), so
  // they are checked once they are done; what each step makes counts with what the steps before
  // it made.
  GrowthBound bound(total_size(tokens));
  bool past_most_bytes = false;
  auto fail = [&](std::string message) {
    return std::unexpected(DecodeError{std::move(message), past_most_bytes});
  };
  for (const Decoder& step : steps) {
    Chain chain{tokens, bound, most_bytes, past_most_bytes};
    auto done = std::visit(chain, step);
    if (!done) return fail(std::move(done.error()));
    const std::size_t size = total_size(tokens);
    if (auto fits = chain.within_most_bytes(size); !fits) return fail(std::move(fits.error()));
    // spend adds this step's total to what earlier steps spent, so a chain of steps that each keep
    // the size still reaches the bound.
    if (auto fits = bound.spend(size, "decoder"); !fits) return fail(std::move(fits.error()));
  }
  std::string text;
  for (const std::string& token : tokens) text.append(token);
  return text;
}

// Only the growth bound applies here, and the DecodeError's flag is dropped along with the rest of
// it.
Expected<std::string> decode_tokens(const std::vector<Decoder>& steps, Tokens tokens) {
  auto text = decode_tokens(steps, std::move(tokens), std::numeric_limits<std::size_t>::max());
  if (!text) return error(std::move(text.error().message));
  return std::move(*text);
}

}  // namespace vemo::subword
