// Components and rules that the reference tokenizer files do not reach. Expected ids and
// texts are what the reference implementation of the format gives for the same small files.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/subword/growth.hpp"
#include "vemo/subword/hash.hpp"
#include "vemo/subword/models.hpp"
#include "vemo/subword/normalizers.hpp"
#include "vemo/subword/pre_tokenizers.hpp"
#include "vemo/subword/tokenizer.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {
namespace {

using Ids = std::vector<std::uint32_t>;

// A tokenizer.json with the given parts (JSON texts) and nothing else.
std::string tokenizer_json(const std::string& model, const std::string& added = "[]",
                           const std::string& normalizer = "null", const std::string& pre_tokenizer = "null",
                           const std::string& decoder = "null") {
  // Each part is pasted in verbatim, so callers pass JSON text, with "null" to leave a part out.
  // Truncation, padding and post_processor are always null, and the model comes last.
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":)" + added +
         R"(,"normalizer":)" + normalizer + R"(,"pre_tokenizer":)" + pre_tokenizer +
         R"(,"post_processor":null,"decoder":)" + decoder + R"(,"model":)" + model + "}";
}

// A failed load reports the loader's message through EXPECT_TRUE and then aborts, since there is
// no tokenizer to return. Callers can therefore use the result without checking it.
Tokenizer build(const std::string& json) {
  auto tokenizer = Tokenizer::from_json(json);
  EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
  if (!tokenizer) std::abort();
  return std::move(*tokenizer);
}

// On failure the error is reported and an empty list is returned, so the caller's own comparison
// then fails as well.
Ids encode(const Tokenizer& tokenizer, const std::string& text) {
  auto ids = tokenizer.encode(text);
  EXPECT_TRUE(ids.has_value()) << ids.error().message;
  return ids ? *ids : Ids{};
}

// Works the same way for decoding, and skip_special is passed straight to the tokenizer's decode.
std::string decode(const Tokenizer& tokenizer, const Ids& ids, bool skip_special = false) {
  auto text = tokenizer.decode(ids, skip_special);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text ? *text : std::string();
}

// Split on "-", the text "a--b-c" has the spans a, -, -, b, -, c, and with invert the letters
// become the matches. MergedWithPrevious glues a match onto the piece before it only when that
// piece is not itself a match, so the second "-" of "--" stays alone. MergedWithNext is the mirror
// image, which is why each merge mode with invert gives the other's pieces without it. Contiguous
// joins the run of matches into "--".
TEST(SplitPreTokenizer, EveryBehaviorKeepsTheMatchesAsTheFormatSays) {
  const struct {
    SplitBehavior behavior;
    bool invert;
    std::vector<std::string> pieces;  // of "a--b-c"
  } cases[] = {
      {SplitBehavior::Removed, false, {"a", "b", "c"}},
      {SplitBehavior::Removed, true, {"-", "-", "-"}},
      {SplitBehavior::Isolated, false, {"a", "-", "-", "b", "-", "c"}},
      {SplitBehavior::MergedWithPrevious, false, {"a-", "-", "b-", "c"}},
      {SplitBehavior::MergedWithPrevious, true, {"a", "-", "-b", "-c"}},
      {SplitBehavior::MergedWithNext, false, {"a", "-", "-b", "-c"}},
      {SplitBehavior::MergedWithNext, true, {"a-", "-", "b-", "c"}},
      {SplitBehavior::Contiguous, false, {"a", "--", "b", "-", "c"}},
  };
  for (const auto& c : cases) {
    std::vector<PreTokenizer> steps{SplitPreTokenizer{Pattern::from_literal("-"), c.behavior, c.invert}};
    std::vector<std::string> texts;
    // Collects each piece's text. Returning an empty Expected lets pre-tokenizing go on.
    auto keep = [&](Piece p) -> Expected<void> {
      texts.emplace_back(p.text);
      return {};
    };
    ASSERT_TRUE(pre_tokenize(steps, Piece{"a--b-c", true}, keep).has_value());
    EXPECT_EQ(texts, c.pieces) << "behavior " << static_cast<int>(c.behavior) << " invert " << c.invert;
  }
}

// The ranges a split keeps, worked out over the whole list of spans at once: the reference
// that the one-span-at-a-time SplitRanges must match.
std::vector<std::pair<std::size_t, std::size_t>> reference_split(const std::vector<Span>& spans,
                                                                 SplitBehavior behavior) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Holds whether the last span handled was a match. It starts false, and the ranges.empty()
  // checks keep the first span from merging into nothing.
  bool previous_match = false;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const Span& s : spans) {
        if (!s.is_match) ranges.emplace_back(s.begin, s.end);
      }
      break;
    case SplitBehavior::Isolated:
      for (const Span& s : spans) ranges.emplace_back(s.begin, s.end);
      break;
    case SplitBehavior::Contiguous:
      for (const Span& s : spans) {
        // Contiguous: a span of the same kind as the one before widens the last range. For
        // example, match, match, non-match over bytes 0..3 gives (0,2) and (2,3).
        if (s.is_match == previous_match && !ranges.empty()) {
          ranges.back().second = s.end;
        } else {
          ranges.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    case SplitBehavior::MergedWithPrevious:
      for (const Span& s : spans) {
        // MergedWithPrevious: a match right after a non-match extends that range. A match after
        // another match starts its own range, so two matches in a row give two ranges.
        if (s.is_match && !previous_match && !ranges.empty()) {
          ranges.back().second = s.end;
        } else {
          ranges.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // Walks backwards so that "the span before" is really the span after. A match followed by a
      // non-match pulls that range's start back to itself. The ranges come out last first, hence
      // the reverse.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !ranges.empty()) {
          ranges.back().first = it->begin;
        } else {
          ranges.emplace_back(it->begin, it->end);
        }
        previous_match = it->is_match;
      }
      std::reverse(ranges.begin(), ranges.end());
      break;
  }
  return ranges;
}

TEST(SplitRanges, OneSpanAtATimeGivesTheRangesOfTheWholeList) {
  std::uint64_t state = 12345;
  // A linear congruential step with a fixed start, so every run sees the same spans. Bit 33 of the
  // state gives each span's kind.
  auto next_bit = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return ((state >> 33) & 1) == 1;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<Span> spans;
    const int count = round % 9;  // runs of matches and non-matches of every short length
    // Each span is one byte wide, k to k+1. With a count of 0 nothing is added, and finish alone
    // must keep no range.
    for (int k = 0; k < count; ++k) {
      spans.push_back(Span{static_cast<std::size_t>(k), static_cast<std::size_t>(k + 1), next_bit()});
    }
    for (SplitBehavior behavior : {SplitBehavior::Removed, SplitBehavior::Isolated, SplitBehavior::Contiguous,
                                   SplitBehavior::MergedWithPrevious, SplitBehavior::MergedWithNext}) {
      std::vector<std::pair<std::size_t, std::size_t>> got;
      auto keep = [&](std::size_t begin, std::size_t end) -> Expected<void> {
        got.emplace_back(begin, end);
        return {};
      };
      // SplitRanges takes spans one at a time and reports kept ranges through keep. Under
      // MergedWithNext a range is not settled until the span after it arrives, so results are
      // compared only after finish.
      SplitRanges ranges(behavior, keep);
      for (const Span& span : spans) ASSERT_TRUE(ranges.add(span).has_value());
      ASSERT_TRUE(ranges.finish().has_value());
      EXPECT_EQ(got, reference_split(spans, behavior)) << "round " << round << " behavior " << static_cast<int>(behavior);
    }
  }
}

TEST(PreTokenizers, ALongSequenceOfStepsGivesTheSamePiecesAsAShortOne) {
  // Past a few steps the pieces go through the rest as lists instead of one by one.
  auto sequence = [](int punctuation_steps) {
    // The first step splits on white space. Punctuation steps after the first find nothing more to
    // split, so any number of them must leave the pieces unchanged.
    std::string steps = R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"})";
    for (int k = 0; k < punctuation_steps; ++k) steps += R"(,{"type":"Punctuation","behavior":"Isolated"})";
    steps += R"(,{"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true}]})";
    return build(tokenizer_json(
        R"({"type":"WordLevel","vocab":{"[UNK]":0,"▁a":1,"▁,":2,"▁b":3,"▁!":4},"unk_token":"[UNK]"})", "[]", "null",
        steps));
  };
  // The pieces a , b ! a , b c each get "▁" prepended, giving ▁a ▁, ▁b ▁! ▁a ▁, ▁b and then ▁c,
  // which is not in the vocabulary and so becomes [UNK] 0.
  const std::string text = "a, b! a,b c";
  const Ids expected{1, 2, 3, 4, 1, 2, 3, 0};
  EXPECT_EQ(encode(sequence(1), text), expected);
  EXPECT_EQ(encode(sequence(40), text), expected);
}

TEST(AddedTokens, StripSingleWordAndNormalizedFlagsDecideWhereTokensMatch) {
  const std::string added =
      R"([{"id":5,"content":"<x>","single_word":false,"lstrip":true,"rstrip":true,"normalized":false,"special":true},
          {"id":3,"content":"hello","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false},
          {"id":99,"content":"WOR","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false}])";
  // Lowercase runs before any added token marked normalized is sought. Whitespace then splits the
  // remaining text into runs of word characters and runs of symbols.
  Tokenizer t = build(tokenizer_json(
      R"({"type":"WordLevel","vocab":{"[UNK]":0,"a":1,"b":2,"hello":3,"world":4,"<x>":5,"_":6},"unk_token":"[UNK]"})",
      added, R"({"type":"Lowercase"})", R"({"type":"Whitespace"})"));
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"a <x> b", {1, 5, 2}},         {"a  <x>  b", {1, 5, 2}},  {"a<x>b", {1, 5, 2}},
      {"<x><x>", {5, 5}},             {"hello world", {3, 7, 0}}, {"ahello world", {0, 7, 0}},
      {"hello_ x", {0, 0}},           {"say hello", {0, 3}},     {"WORLD", {7, 0}},
      {"hellohello hello", {0, 3}},
  };
  // "<x>" has lstrip and rstrip, so it absorbs the spaces around it. "hello" is single_word, so it
  // matches only with no word character beside it: in "ahello", "hellohello" and "hello_" it is
  // not a token, and those words are [UNK]. "WOR" is normalized, so it matches in the lowercased
  // text: both "world" and "WORLD" give WOR's id 7 and then [UNK] for "ld".
  for (const auto& c : cases) EXPECT_EQ(encode(t, c.text), c.ids) << c.text;

  // A text not in the model's vocabulary gets the next id after it, whatever the file says.
  EXPECT_EQ(t.token_to_id("WOR"), 7u);
  EXPECT_EQ(t.token_to_id("world"), 4u);
  EXPECT_EQ(t.token_to_id("nothing"), std::nullopt);
  // added_tokens keeps the file's order and each token's flags.
  ASSERT_EQ(t.added_tokens().size(), 3u);
  EXPECT_TRUE(t.added_tokens()[0].special);
  EXPECT_FALSE(t.added_tokens()[1].special);

  // Decoding puts spaces between the words. With skip_special the special "<x>" is dropped.
  EXPECT_EQ(decode(t, {1, 5, 2}), "a <x> b");
  EXPECT_EQ(decode(t, {1, 5, 2}, true), "a b");
  // Id 7 decodes to the content as the file gives it, not lowercased.
  EXPECT_EQ(decode(t, {3, 7, 1000}), "hello WOR");  // unknown ids are left out
}

TEST(AddedTokens, AMarkerAnywhereInALongPromptIsMatched) {
  // The text is searched in windows of 64 KiB: a marker that starts in one window and ends in
  // the next, or starts right at a window's start or ends right at its end, is still a token.
  Tokenizer t = build(tokenizer_json(R"({"type":"WordLevel","vocab":{"[UNK]":0,"x":1},"unk_token":"[UNK]"})",
                                     R"([{"id":2,"content":"<|im_end|>","special":true,"normalized":false}])", "null",
                                     R"({"type":"Split","pattern":{"String":"x"},"behavior":"Isolated"})"));
  const std::string marker = "<|im_end|>";
  constexpr std::size_t kWindow = std::size_t{1} << 16;
  // The marker is 10 bytes long. At kWindow - 10 it ends exactly at the first window's end, and at
  // kWindow it starts the second window. At kWindow - 1, kWindow - 5 and 2 * kWindow - 3 it
  // crosses a window boundary.
  for (std::size_t at : {kWindow - 1, kWindow - 5, kWindow - marker.size(), kWindow, 2 * kWindow - 3}) {
    // The Isolated split makes every x its own piece, so the expected ids are one 1 per x around
    // the marker's 2.
    std::string text = std::string(at, 'x') + marker + std::string(100, 'x');
    Ids want(at, 1);
    want.push_back(2);
    want.insert(want.end(), 100, 1);
    EXPECT_EQ(encode(t, text), want) << "marker at " << at;
  }
}

TEST(StripNormalizer, RemovesUnicodeWhiteSpaceFromTheChosenEnds) {
  const struct {
    bool left, right;
    std::string text, expected;
  } cases[] = {
      {true, true, "\u3000 a\u2003b\u0085\t", "a\u2003b"},
      {true, false, "\u3000 a\u2003b\u0085\t", "a\u2003b\u0085\t"},
      {false, true, "\u3000 a\u2003b\u0085\t", "\u3000 a\u2003b"},
      {false, false, "\u3000 a\u2003b\u0085\t", "\u3000 a\u2003b\u0085\t"},
      {true, false, " \u2028\n", ""},
      {false, true, " \u2028\n", ""},
      {true, true, "\u00e9\u200b", "\u00e9\u200b"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    auto got = normalize({StripNormalizer{c.left, c.right}}, c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected) << "left " << c.left << " right " << c.right << " on \"" << c.text << "\"";
  }
}

TEST(MetaspacePreTokenizer, FirstSchemePrependsOnlyWhereTheInputStarts) {
  // With prepend_scheme "first", "▁" is added only at the very start of the input, not after an
  // added token. A leading space already becomes "▁" without a second one being added. So "<s>a b"
  // gives the bare "a" (1), "a<s>b" gives the bare "b" (3), and " a" gives a single ▁a.
  const std::string metaspace = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true})";
  Tokenizer t = build(tokenizer_json(
      R"({"type":"WordLevel","vocab":{"▁a":0,"a":1,"▁b":2,"b":3,"<s>":4,"[UNK]":5,"▁":6},"unk_token":"[UNK]"})",
      R"([{"id":4,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}])",
      "null", metaspace, metaspace));
  EXPECT_EQ(encode(t, "a b"), (Ids{0, 2}));
  EXPECT_EQ(encode(t, " a"), (Ids{0}));
  EXPECT_EQ(encode(t, "<s>a b"), (Ids{4, 1, 2}));
  EXPECT_EQ(encode(t, "<s> a"), (Ids{4, 0}));
  EXPECT_EQ(encode(t, "a<s>b"), (Ids{0, 4, 3}));
  // The same Metaspace serves as decoder: it turns "▁" back into spaces and drops the space that
  // the leading "▁" would give.
  EXPECT_EQ(decode(t, {0, 2}), "a b");
  EXPECT_EQ(decode(t, {4, 1, 2}), "<s>a b");
  EXPECT_EQ(decode(t, {0, 4, 3}, true), "ab");
}

TEST(Models, UnknownCharactersBecomeUnknownOrByteTokensOrDisappear) {
  // Merges are written as arrays here and as "a b" strings in dropped, and both forms load.
  const std::string bpe_vocab = R"("vocab":{"<unk>":0,"a":1,"b":2,"ab":3},"merges":[["a","b"]])";
  Tokenizer unk = build(tokenizer_json(R"({"type":"BPE",)" + bpe_vocab + R"(,"unk_token":"<unk>","fuse_unk":false})"));
  Tokenizer fused = build(tokenizer_json(R"({"type":"BPE",)" + bpe_vocab + R"(,"unk_token":"<unk>","fuse_unk":true})"));
  Tokenizer dropped = build(tokenizer_json(R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"],"unk_token":null})"));
  // Without fuse_unk, each unknown character is its own <unk>, so "x" and "y" give two. With
  // fuse_unk, a run of unknowns is one, whether it comes before or after known text. With
  // unk_token null, unknown characters vanish, and "cabc" leaves only "ab".
  EXPECT_EQ(encode(unk, "xyab"), (Ids{0, 0, 3}));
  EXPECT_EQ(encode(fused, "xyab"), (Ids{0, 3}));
  EXPECT_EQ(encode(fused, "abxx"), (Ids{3, 0}));
  EXPECT_EQ(encode(dropped, "cabc"), (Ids{2}));

  const std::string unigram_vocab =
      R"("vocab":[["<unk>",0],["a",-1],["b",-2],["ab",-1.5],["<0xE2>",-5],["<0x82>",-5],["<0xAC>",-5]])";
  // "ab" scores -1.5, better than "a" plus "b" at -3, so it wins. With byte_fallback, a character
  // that has no piece is spelled with byte tokens when there is one for each of its bytes.
  Tokenizer unigram = build(tokenizer_json(R"({"type":"Unigram","unk_id":0,"byte_fallback":true,)" + unigram_vocab + "}",
                                           "[]", "null", "null", R"({"type":"ByteFallback"})"));
  EXPECT_EQ(encode(unigram, "ab€"), (Ids{3, 4, 5, 6}));
  // A character without a byte token for each of its bytes gets the unknown id instead.
  EXPECT_EQ(encode(unigram, "ab¢¢b"), (Ids{3, 0, 2}));  // one unknown for the run
  EXPECT_EQ(encode(unigram, "ba"), (Ids{2, 1}));
  // The ByteFallback decoder joins the byte tokens back into the character.
  EXPECT_EQ(decode(unigram, {3, 4, 5, 6}), "ab€");

  // With unk_id null nothing can stand for an unknown character, so encoding fails with a message
  // naming unk_id. The failure is not marked past_growth_bound.
  Tokenizer no_unk = build(tokenizer_json(R"({"type":"Unigram","unk_id":null,)" + unigram_vocab + "}"));
  auto failed = no_unk.encode("a¢");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("unk_id"), std::string::npos) << failed.error().message;
  EXPECT_FALSE(failed.error().past_growth_bound);
}

TEST(BpeModel, LongPiecesGiveTheSameIdsWhenMergedWordByWord) {
  // ">▁</" joins two words; where it occurs the piece must not be cut.
  Tokenizer t = build(tokenizer_json(
      R"({"type":"BPE","vocab":{"▁":0,"a":1,">":2,"<":3,"/":4,"</":5,"▁</":6,">▁</":7,"▁a":8,"<unk>":9},
          "merges":["< /","▁ </","> ▁</","▁ a"],"unk_token":"<unk>","fuse_unk":true})",
      "[]", R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})"));
  // The normalizer turns each space into "▁", and with no pre-tokenizer the whole text is one long
  // piece.
  std::string joined, apart;
  Ids joined_ids, apart_ids;
  // "a> </a a" becomes "a>▁</a▁a". The merges "< /", "▁ </" and "> ▁</" apply in rank order, then
  // "▁ a", giving a, >▁</, a, ▁a. In the apart text two spaces put "▁" right after ">", so "> ▁</"
  // never applies and the ids are a, >, ▁, ▁</, a.
  for (int k = 0; k < 40; ++k) {
    joined += "a> </a a";
    joined_ids.insert(joined_ids.end(), {1, 7, 1, 8});
    apart += "a>  </a";
    apart_ids.insert(apart_ids.end(), {1, 2, 0, 6, 1});
  }
  EXPECT_EQ(encode(t, joined), joined_ids);
  EXPECT_EQ(encode(t, apart), apart_ids);
}

// Long words keep their candidates in a queue by rank rather than one heap; both must apply the
// same merges in the same order, including in tables whose merges use tokens that later merges
// make (as converted vocabularies do) and tables that give a pair twice.
TEST(BpeModel, LongWordsMergeAsShortWordsDo) {
  std::mt19937 random(29);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::vector<std::string> alphabet = {"a", "b", "c", "d"};
  for (int table = 0; table < 200; ++table) {
    // Each table starts from four letters and five fixed pairs. It then adds up to 60 random pairs
    // of known tokens whose joined text is at most 12 bytes. A pair may repeat, but its joined
    // token is added only once.
    std::vector<std::string> tokens = alphabet;
    std::vector<std::pair<std::string, std::string>> pairs = {{"a", "a"}, {"a", "b"}, {"b", "b"}, {"c", "d"}, {"d", "a"}};
    for (const auto& [left, right] : pairs) tokens.push_back(left + right);
    for (int k = 0; k < 60; ++k) {
      const std::string& left = tokens[pick(tokens.size())];
      const std::string& right = tokens[pick(tokens.size())];
      if (left.size() + right.size() > 12) continue;
      pairs.emplace_back(left, right);
      if (std::find(tokens.begin(), tokens.end(), left + right) == tokens.end()) tokens.push_back(left + right);
    }
    if (table % 3 != 0) std::shuffle(pairs.begin(), pairs.end(), random);  // ranks that do not rise
    for (int k = 0; k < 5; ++k) pairs.push_back(pairs[pick(pairs.size())]);  // a pair given again
    Vocab vocab;
    // Ids follow the order in which tokens were first made.
    for (std::size_t id = 0; id < tokens.size(); ++id) vocab.insert(tokens[id], static_cast<std::uint32_t>(id));
    std::vector<std::pair<std::string_view, std::string_view>> merges(pairs.begin(), pairs.end());
    auto model = BpeModel::make(std::move(vocab), merges, std::nullopt, "", "", false, false, false);
    ASSERT_TRUE(model.has_value()) << model.error();

    // The words are 1500 a's, 1501 b's, four periodic words of at least 1200 bytes, four random
    // words of 600 to 1999 bytes and 36 short ones of 2 to 61 bytes. Words with an even k draw
    // only a and b.
    std::vector<std::string> words = {std::string(1500, 'a'), std::string(1501, 'b')};
    for (std::string_view period : {"ab", "aab", "abcd", "dcbaa"}) {
      std::string word;
      while (word.size() < 1200) word += period;
      words.push_back(word);
    }
    for (int k = 0; k < 40; ++k) {
      std::string word;
      std::size_t length = k < 4 ? 600 + pick(1400) : 2 + pick(60);
      while (word.size() < length) word += alphabet[pick(k % 2 == 0 ? 2 : 4)];
      words.push_back(word);
    }
    for (const std::string& word : words) {
      auto ids_from = [&](std::size_t rank_queue_from) {
        // Each word is tokenized twice, once with rank_queue_from at the largest size_t and once
        // at 0, and both id lists must agree.
        model->rank_queue_from = rank_queue_from;
        GrowthBound bound(word.size());
        Ids ids;
        auto done = tokenize(*model, word, ids, bound);
        EXPECT_TRUE(done.has_value());
        return ids;
      };
      const Ids by_heap = ids_from(std::numeric_limits<std::size_t>::max());
      if (word.size() >= 600) {
        // On long words the id count must fall below the byte count, so the two lists are compared
        // after real merging.
        EXPECT_LT(by_heap.size(), word.size()) << "table " << table << ": " << word.substr(0, 12);
      }
      EXPECT_EQ(ids_from(0), by_heap) << "table " << table << ", word of " << word.size() << " bytes: " << word.substr(0, 12);
    }
  }
}

TEST(HashSeed, IdsAreTheSameWhateverTheSeed) {
  // Rules that depend on the order of entries (a repeated merge keeps its last rank, a repeated
  // added token its first id, a text given twice in one vocabulary its last id) must follow the
  // file's order, not where the entries fall in the tables.
  const std::string model =
      R"({"type":"BPE","vocab":{"▁":0,"a":1,"b":2,"c":3,"ab":4,"bc":5,"abc":6,"▁a":7,"<unk>":8,"ca":9},)"
      R"("merges":["b c","a b","a bc","ab c","b c","▁ a","c a"],"unk_token":"<unk>","fuse_unk":true})";
  // "b c" appears at ranks 0 and 4, and "<s>" is given twice, first as special and then not. All
  // four added tokens claim id 0.
  const std::string added =
      R"([{"id":0,"content":"<s>","special":true,"normalized":false},{"id":0,"content":"cab","normalized":false},)"
      R"({"id":0,"content":"<s>","special":false,"normalized":false},{"id":0,"content":"abc","normalized":true}])";
  const std::string json = tokenizer_json(model, added, R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})");
  // The text mixes the added tokens, spaces that the normalizer turns into "▁", a literal "▁" and
  // the unknown letters x, y and z, repeated 50 times.
  std::string text;
  for (int k = 0; k < 50; ++k) text += "abc a<s>bcab cabca xyz ▁aabc ";
  // Each tokenizer is built inside the seed's scope, so its tables are filled under that seed.
  auto ids_with_seed = [&](std::uint64_t seed) {
    ScopedHashSeed scoped(seed);
    return encode(build(json), text);
  };
  const Ids first = ids_with_seed(1);
  // 700 ids is 14 for each of the 50 repetitions.
  EXPECT_EQ(first.size(), 700u);
  for (std::uint64_t seed : {2u, 3u, 0xFFFFu}) EXPECT_EQ(ids_with_seed(seed), first) << "seed " << seed;
  EXPECT_EQ(encode(build(json), text), first);  // the process's own seed
}

TEST(Decoders, TurnTokensBackIntoText) {
  auto words = [](const std::string& vocab, const std::string& decoder) {
    return build(tokenizer_json(R"({"type":"WordLevel","vocab":)" + vocab + R"(,"unk_token":"[UNK]"})", "[]", "null",
                                R"({"type":"WhitespaceSplit"})", decoder));
  };
  Tokenizer byte_fallback = words(R"({"[UNK]":0,"<0xE2>":1,"<0x82>":2,"<0xAC>":3,"x":4})",
                                  R"({"type":"Sequence","decoders":[{"type":"ByteFallback"},{"type":"Fuse"}]})");
  // Three byte tokens that together form one character decode to it, and Fuse joins the result
  // with "x".
  EXPECT_EQ(decode(byte_fallback, {1, 2, 3, 4}), "€x");
  // Separated by "x", the byte tokens no longer form a character, and each becomes U+FFFD.
  EXPECT_EQ(decode(byte_fallback, {1, 4, 3}), "\uFFFDx\uFFFD");
  EXPECT_EQ(decode(byte_fallback, {1, 2, 4}), "\uFFFD\uFFFDx");  // one replacement per byte

  // ByteLevel maps each character of a token back to a byte. The byte for "â" alone is not a whole
  // character, so it becomes U+FFFD. "[UNK]" and "ab" come back unchanged, joined without spaces.
  Tokenizer byte_level = words(R"({"[UNK]":0,"â":1,"Ĥ":2,"x":3,"ab":4})", R"({"type":"ByteLevel"})");
  EXPECT_EQ(decode(byte_level, {1, 3}), "\uFFFDx");
  EXPECT_EQ(decode(byte_level, {0, 4}), "[UNK]ab");

  Tokenizer bpe = words(R"({"[UNK]":0,"hello</w>":1,"world</w>":2})",
                        R"({"type":"Sequence","decoders":[{"type":"BPEDecoder","suffix":"</w>"},)"
                        R"({"type":"Strip","content":" ","start":0,"stop":1}]})");
  // BPEDecoder turns the "</w>" suffix into a space, and Strip with stop 1 removes one trailing
  // space from each token, so the words run together.
  EXPECT_EQ(decode(bpe, {1, 2}), "helloworld");

  Tokenizer ctc = words(R"({"[UNK]":0,"h":1,"e":2,"l":3,"o":4,"|":5,"<pad>":6})",
                        R"({"type":"CTC","pad_token":"<pad>","word_delimiter_token":"|","cleanup":true})");
  // CTC drops repeats of one id in a row, then the pad tokens, and turns "|" into a space. The pad
  // between the two "l"s keeps both of them, while the doubled "h" and "o" shrink to one each.
  EXPECT_EQ(decode(ctc, {1, 1, 2, 6, 3, 6, 3, 4, 4, 5, 1, 2}), "hello he");

  Tokenizer wordpiece = words(R"({"[UNK]":0,"do":1,"not":2,"'s":3,".":4,"it":5,"##s":6,"n't":7})",
                              R"({"type":"WordPiece","prefix":"##","cleanup":true})");
  // "##s" joins the token before it without a space, and cleanup removes the space before ".",
  // "'s" and "n't".
  EXPECT_EQ(decode(wordpiece, {5, 6, 1, 2, 4, 5, 3, 7}), "its do not. it'sn't");

  Tokenizer none = words(R"({"[UNK]":0,"a":1,"b":2})", "null");
  // With no decoder, the tokens are joined by single spaces.
  EXPECT_EQ(decode(none, {1, 2}), "a b");
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
  Tokenizer t = build(tokenizer_json(R"({"type":"WordLevel","vocab":{"[UNK]":0},"unk_token":"[UNK]"})"));
  // None of these byte strings is valid UTF-8, and encode must return an error for each one.
  for (std::string bad : {std::string("a\xFF"), std::string("\xC3"), std::string("\xED\xA0\x80")}) {
    auto ids = t.encode(bad);
    EXPECT_FALSE(ids.has_value());
  }
}

TEST(Loading, FailuresSayWhatCouldNotBeReadOrBuilt) {
  const std::string word_level = R"({"type":"WordLevel","vocab":{"a":0},"unk_token":"a"})";
  // Each message part only has to appear somewhere in the error text. The Sequence normalizer case
  // uses the pre-tokenizer's field name, so it fails for lack of "normalizers". The nested case
  // shows that an unsupported type deep inside a sequence is still named. For BPE, both parts of
  // every merge and their joined text must be in the vocabulary.
  const struct {
    std::string json;
    const char* message_part;
  } cases[] = {
      {"{\"model\": ", "invalid JSON: "},
      {"[1, 2]", "does not hold a JSON object"},
      {tokenizer_json(word_level, "[]", R"({"type":"Nmt"})"), "unsupported normalizer type \"Nmt\""},
      {tokenizer_json(word_level, "[]", "null", R"({"type":"UnicodeScripts"})"),
       "unsupported pre_tokenizer type \"UnicodeScripts\""},
      {tokenizer_json(word_level, "[]", "null", "null", R"({"type":"Mystery"})"), "unsupported decoder type \"Mystery\""},
      {tokenizer_json(word_level, "[]", R"({"type":"Sequence","pretokenizers":[]})"),
       "normalizer: field \"normalizers\" must be an array"},
      {tokenizer_json(word_level, "[]", "null",
                      R"({"type":"Sequence","pretokenizers":[{"type":"Sequence","pretokenizers":[{"type":"Odd"}]}]})"),
       "unsupported pre_tokenizer type \"Odd\""},
      {tokenizer_json(R"({"type":"Charm","vocab":{}})"), "unsupported model type \"Charm\""},
      {tokenizer_json(R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"]})"),
       "merged token \"ab\" is not in the vocabulary"},
      {tokenizer_json(R"({"type":"BPE","vocab":{"a":0},"merges":["a c"]})"), "merge token \"c\" is not in the vocabulary"},
      {tokenizer_json(R"({"type":"Unigram","unk_id":5,"vocab":[["a",-1]]})"), "unk_id is outside the vocabulary"},
      {tokenizer_json(word_level, "[]", "null",
                      R"({"type":"Split","pattern":{"Regex":"(unclosed"},"behavior":"Isolated","invert":false})"),
       "invalid regex pattern"},
      {R"({"version":"1.0","added_tokens":[]})", "the file has no model"},
  };
  for (const auto& c : cases) {
    auto tokenizer = Tokenizer::from_json(c.json);
    ASSERT_FALSE(tokenizer.has_value()) << c.json;
    EXPECT_NE(tokenizer.error().find(c.message_part), std::string::npos) << tokenizer.error();
  }

  auto missing = Tokenizer::from_file("/nonexistent/folder/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  // The error names the path that could not be read.
  EXPECT_NE(missing.error().find("/nonexistent/folder/tokenizer.json"), std::string::npos) << missing.error();
}

TEST(Loading, ReadsAFileFromDisk) {
  auto path = std::filesystem::temp_directory_path() / "vemo_subword_test_tokenizer.json";
  {
    // The inner scope closes the stream, so the file is complete before from_file reads it. The
    // file is removed before the checks, so a failed check leaves nothing behind.
    std::ofstream file(path, std::ios::binary);
    file << tokenizer_json(R"({"type":"WordLevel","vocab":{"[UNK]":0,"hi":1},"unk_token":"[UNK]"})", "[]", "null",
                           R"({"type":"WhitespaceSplit"})");
  }
  auto tokenizer = Tokenizer::from_file(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  // "there" is not in the vocabulary, so it is [UNK] 0.
  EXPECT_EQ(encode(*tokenizer, "hi there hi"), (Ids{1, 0, 1}));
}

// The Unigram segmentation over one lattice as long as the piece: the reference that the
// lattice settled stretch by stretch must match id for id.
Ids reference_unigram(const UnigramModel& m, std::string_view piece) {
  // best[i] describes the highest-scoring segmentation of the first i bytes: the id and total
  // score of its last piece, where that piece starts, and whether i has been reached at all.
  struct Node {
    std::uint32_t id = 0;
    double score = 0.0;
    std::size_t starts_at = 0;
    bool reached = false;
  };
  // An unknown character costs 10 less than the lowest piece score.
  const double unknown_score = m.min_score - 10.0;
  std::vector<Node> best(piece.size() + 1);
  best[0].reached = true;
  // Starts advance by whole characters, so every segment begins and ends on a character boundary.
  for (std::size_t start = 0; start < piece.size();) {
    const double here = best[start].score;
    const std::size_t char_length = sys::utf8_length_at(piece, start);
    bool single = false;
    auto offer = [&](std::size_t end, std::uint32_t id, double candidate) {
      // The strict comparison keeps the first offer among equal scores.
      if (!best[end].reached || candidate > best[end].score) best[end] = Node{id, candidate, start, true};
    };
    m.trie.for_each_prefix(piece, start, [&](std::size_t length, std::uint32_t id) {
      offer(start + length, id, here + m.scores[id]);
      // single records whether some piece covers exactly this one character. The unknown is
      // offered only when none does, which keeps the next character boundary reachable.
      single = single || length == char_length;
    });
    if (!single) offer(start + char_length, *m.unk_id, here + unknown_score);
    start += char_length;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<bool> unknown;
  // Walking back from the end rebuilds the path. Adjacent unknown characters are folded into one
  // range, so a run of unknowns becomes a single entry.
  for (std::size_t end = piece.size(); end > 0; end = best[end].starts_at) {
    const bool is_unknown = best[end].id == *m.unk_id;
    if (is_unknown && !unknown.empty() && unknown.back()) {
      ranges.back().first = best[end].starts_at;
    } else {
      ranges.emplace_back(best[end].starts_at, end);
      unknown.push_back(is_unknown);
    }
  }
  Ids ids;
  // The ranges were built last first, so they are read backwards. An unknown run whose whole text
  // is a piece gets that piece's id. Otherwise, with byte_fallback and a byte token for every
  // byte, it is spelled in bytes; failing both, it becomes one unknown id.
  for (std::size_t k = ranges.size(); k-- > 0;) {
    const std::string_view text = piece.substr(ranges[k].first, ranges[k].second - ranges[k].first);
    if (!unknown[k]) {
      ids.push_back(best[ranges[k].second].id);
    } else if (auto id = m.vocab.find(text)) {
      ids.push_back(*id);
    } else if (m.byte_fallback && std::all_of(text.begin(), text.end(), [&](char ch) {
                 return m.byte_tokens[static_cast<unsigned char>(ch)] != kNoId;
               })) {
      for (char ch : text) ids.push_back(m.byte_tokens[static_cast<unsigned char>(ch)]);
    } else {
      ids.push_back(*m.unk_id);
    }
  }
  return ids;
}

TEST(UnigramModel, SettlingTheLatticeStretchByStretchGivesTheIdsOfOneWholeLattice) {
  std::uint64_t state = 99;
  // Uses the same linear congruential step as the split test, taking the bits above 33 modulo
  // bound.
  auto next = [&](std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  // Letters the vocabulary knows, one it knows only as part of longer pieces, and characters it
  // does not know at all (some with byte tokens), so that unknown runs meet the stretch ends.
  const std::vector<std::string> letters = {"a", "b", "c", "\xC3\xA9", "x", "\xE2\x82\xAC", "-"};
  for (int round = 0; round < 60; ++round) {
    // Id 0 is "<unk>", matching the unk id 0 given to make. A byte token follows, then one-letter
    // pieces for four letters, then twelve pieces of 2 to 5 letters drawn from the first five,
    // each with a random score.
    std::vector<std::pair<std::string, double>> owned = {{"<unk>", 0.0}, {"<0x2D>", -4.0}};
    for (const char* single : {"a", "b", "c", "\xC3\xA9"}) owned.emplace_back(single, -1.0 - next(40) / 10.0);
    for (int k = 0; k < 12; ++k) {
      std::string text;
      for (std::uint32_t n = 2 + next(4); n > 0; --n) text += letters[next(5)];
      owned.emplace_back(text, -1.0 - next(80) / 10.0);
    }
    if (round % 3 == 0) owned.emplace_back("<unk>", -2.0);  // the unknown token's text in use as a piece
    std::vector<std::pair<std::string_view, double>> pieces(owned.begin(), owned.end());
    // byte_fallback is on in even rounds.
    auto model = UnigramModel::make(pieces, 0, round % 2 == 0);
    ASSERT_TRUE(model.has_value()) << model.error();
    for (int t = 0; t < 20; ++t) {
      std::string text;
      // Each text has up to 59 symbols. Each symbol is the literal "<unk>" about one time in nine,
      // and otherwise any of the seven letters.
      for (std::uint32_t n = next(60); n > 0; --n) text += next(9) == 0 ? "<unk>" : letters[next(7)];
      Ids got;
      GrowthBound bound(text.size());
      ASSERT_TRUE(tokenize(*model, text, got, bound).has_value());
      // The model's own tokenize must match the whole-lattice reference id for id.
      EXPECT_EQ(got, reference_unigram(*model, text)) << "round " << round << " text " << text;
    }
  }
}

}  // namespace
}  // namespace vemo::subword
