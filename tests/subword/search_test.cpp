// Searches of a text for a pattern: literal occurrences, regex matches found window by window,
// and the one work budget that every search of a text draws on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/subword/growth.hpp"
#include "vemo/subword/normalizers.hpp"
#include "vemo/subword/occurrences.hpp"
#include "vemo/subword/regex.hpp"
#include "vemo/subword/tokenizer.hpp"
#include "whole_text_search.hpp"

namespace vemo::subword {
namespace {


std::string times(std::size_t n, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(text);
  return out;
}

// Where a plain scan, comparing every place anew, finds the pattern.
std::vector<std::size_t> scanned(std::string_view pattern, std::string_view text, Overlap overlap) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + pattern.size() <= text.size();) {
    if (text.substr(i, pattern.size()) != pattern) {
      ++i;
      continue;
    }
    at.push_back(i);
    i += overlap == Overlap::Included ? 1 : pattern.size();
  }
  return at;
}

TEST(Occurrences, AreWhereAPlainScanFindsThemForShortAndLongPatterns) {
  const std::string long_a(65, 'a');  // past the length compared anew
  const struct {
    std::string pattern;
    std::string text;
  } cases[] = {
      {"aa", "aaaaa"},
      {"aba", "abababababa"},
      {"abcab", "abcabcabcabxabcab"},
      {"x", "axbxxc"},
      {"abc", "ab"},
      {long_a, std::string(200, 'a')},
      {long_a, std::string(130, 'a') + "b" + std::string(64, 'a') + "c" + std::string(70, 'a')},
      {times(33, "ab"), times(100, "ab")},
      {times(30, "ab") + "a" + times(30, "ab"), times(200, "ab") + "a" + times(200, "ab")},
      {std::string(70, 'a') + "b", std::string(300, 'a') + "b" + std::string(10, 'a') + "b"},
  };
  for (const auto& c : cases) {
    for (Overlap overlap : {Overlap::Included, Overlap::Skipped}) {
      std::vector<std::size_t> found;
      for_each_occurrence(c.pattern, c.text, overlap, [&](std::size_t at) {
        found.push_back(at);
        return true;
      });
      EXPECT_EQ(found, scanned(c.pattern, c.text, overlap))
          << c.pattern.size() << "-byte pattern, overlaps " << (overlap == Overlap::Included ? "included" : "skipped");
    }
  }

  // A replacement reads occurrences one after the other, short or long.
  for (const auto& [pattern, text, replaced] : {std::tuple<std::string, std::string, std::string>{"aa", "aaaaa", "xxa"},
                                                {long_a, std::string(200, 'a'), "xxxaaaaa"}}) {
    auto out = normalize({ReplaceNormalizer{Pattern::from_literal(pattern), "x"}}, text);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, replaced) << pattern.size() << "-byte pattern";
  }
}

Expected<Spans> windowed_matches(const Regex& regex, std::string_view text) {
  WorkBudget work(text.size());
  Regex::Matches matches(regex, text, work);
  Spans spans;
  while (true) {
    auto match = matches.next();
    if (!match) return std::unexpected(match.error());
    if (!*match) return spans;
    spans.push_back(**match);
  }
}

// Runs of every kind of character, around every length where a window ends or grows, give the
// matches of the whole text for the patterns of real tokenizers and for others whose matches
// run into a window's end. A pattern that anchors at a line's end makes the engine try every
// blank of a run that a word ends, each to the end of the run: such a text gives the whole
// text's matches while the work is within the budget (a short text has little room), and fails
// past it, never another split.
TEST(RegexWindows, GiveTheMatchesOfTheWholeText) {
  const struct {
    std::string pattern;
    bool within_budget_only;
  } patterns[] = {
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)", false},
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)", false},
      {R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", false},
      {R"( {2,})", false},
      {R"((?:\r?\n)+)", false},
      {R"([^\s]+)", false},
      {R"(\w+\b)", false},
      {R"(\s+$)", true},
  };
  const std::string fillers[] = {" ", "\t", "\u3000", "\u00a0", "\n", "\r\n", "a", "\u00e9", "\u4e2d", "7", "!", " ab", "\U0001F600"};
  const std::size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 63, 64, 65, 127, 128, 129, 300, 3000};
  std::size_t failed = 0;
  for (const auto& [pattern, within_budget_only] : patterns) {
    auto regex = Regex::compile(pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    for (const std::string& filler : fillers) {
      for (std::size_t length : lengths) {
        for (const std::string& text : {times(length, filler), "x" + times(length, filler) + "y\n! z",
                                        "a " + times(length, filler) + "\n"}) {
          auto spans = windowed_matches(**regex, text);
          const auto where = pattern + " on " + std::to_string(length) + " x \"" + filler + "\"";
          if (!spans && within_budget_only && length > 16) {
            EXPECT_TRUE(spans.error().starts_with("regex search passed the work bound")) << where << ": " << spans.error();
            ++failed;
            continue;
          }
          ASSERT_TRUE(spans.has_value()) << where << ": " << spans.error();
          ASSERT_EQ(*spans, whole_text_matches(pattern, text)) << where;
        }
      }
    }
  }
  EXPECT_LT(failed, 50u);  // only the longer runs of blanks

  // Ordinary text over many windows, where a match that reached a window's end goes when the
  // window grows: the retries it was given must not carry over to the windows after it.
  const std::string prose = times(700, "The river  ran past   the village,\tand 42 children watched it. ");
  for (const auto& entry : patterns) {
    auto regex = Regex::compile(entry.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    auto spans = windowed_matches(**regex, prose);
    ASSERT_TRUE(spans.has_value()) << entry.pattern << " on prose: " << spans.error();
    EXPECT_EQ(*spans, whole_text_matches(entry.pattern, prose)) << entry.pattern << " on prose";
  }
}

// One budget for a text, whatever the number of steps and pieces that search it: a chain of
// sixty-four steps gets the room of one, so what one step does within it, sixty-four do not.
TEST(WorkBudget, IsOnePerTextWhateverTheStepsThatShareIt) {
  const std::string split =
      R"({"type":"Split","pattern":{"Regex":"[^\\s\\p{L}]?\\p{L}+|\\s+(?!\\S)|\\s+|."},"behavior":"Isolated","invert":false})";
  auto chain = [&](int steps) {
    std::string list = split;
    for (int i = 1; i < steps; ++i) list += "," + split;
    auto tokenizer = Tokenizer::from_json(R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[)" + list +
                                          R"(]},"model":{"type":"WordLevel","vocab":{"[UNK]":0},"unk_token":"[UNK]"}})");
    EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
    return std::move(*tokenizer);
  };
  const std::string text = times(2048, "the river ran past the village. ");
  auto one = chain(1).encode(text);
  ASSERT_TRUE(one.has_value()) << one.error().message;
  auto many = chain(64).encode(text);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message, "regex search passed the work bound of " +
                                      std::to_string(WorkBudget::kUnitsPerInputByte * text.size() +
                                                     WorkBudget::kSlackUnits) +
                                      " units for a " + std::to_string(text.size()) + "-byte text");

  WorkBudget work(10);
  EXPECT_EQ(work.limit(), 10 * WorkBudget::kUnitsPerInputByte + WorkBudget::kSlackUnits);
  ASSERT_TRUE(work.spend(work.limit() - 1, "a step").has_value());
  ASSERT_TRUE(work.spend(1, "a step").has_value());
  auto past = work.spend(1, "another step");
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), "another step passed the work bound of " + std::to_string(work.limit()) +
                              " units for a 10-byte text");
  EXPECT_FALSE(work.spend(1, "a step").has_value());  // and stays spent
}

}  // namespace
}  // namespace vemo::subword
