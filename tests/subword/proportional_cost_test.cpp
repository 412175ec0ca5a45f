// Tokenizer files and texts made so that matching would cost the text's length times itself (or
// more): each must cost about what a plain text of the same size costs on the same tokenizer.
// Time is judged only as a ratio to that control, never against a clock.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fastest_seconds.hpp"
#include "repeated_text.hpp"
#include "vemo/subword/tokenizer.hpp"

namespace vemo::subword {
namespace {

using Ids = std::vector<std::uint32_t>;

// The fastest encodes of two texts, each taken in turn.
std::pair<double, double> encode_seconds(const Tokenizer& tokenizer, const std::string& first,
                                         const std::string& second) {
  return fastest_seconds([&] { (void)tokenizer.encode(first); }, [&] { (void)tokenizer.encode(second); });
}

const std::string kWordLevel = R"({"type":"WordLevel","vocab":{"[UNK]":0,"a":1,"b":2},"unk_token":"[UNK]"})";

std::string added_token_json(const std::string& token_fields) {
  return R"({"added_tokens":[{"id":1,)" + token_fields + R"(}],"model":)" + kWordLevel + "}";
}

struct HostileCase {
  const char* name;
  std::string json;
  std::string hostile;
  std::string control;  // the same size
  Ids hostile_ids_start;  // the first ids the hostile text gives (a result, not just quick)
};

std::vector<HostileCase> hostile_cases() {
  constexpr std::size_t n = 1 << 16;
  const std::string long_a = std::string(n, 'a');
  const std::string longest_token = std::string(n - 1, 'a') + "b";  // as long as a token may be
  const std::string metaspace = "\xE2\x96\x81";
  std::vector<HostileCase> cases;
  // Each match looked back over all the blanks before it, or forward over all those after it.
  cases.push_back({"blank token with lstrip over blanks", added_token_json(R"("content":" ","lstrip":true)"),
                   std::string(n, ' '), times(n / 2, "a "), Ids{3, 3, 3}});
  cases.push_back({"blank token with rstrip over blanks", added_token_json(R"("content":" ","rstrip":true)"),
                   std::string(n, ' '), times(n / 2, "a "), Ids{3, 3, 3}});
  // Every place walked the trie as far as the text follows the one long token.
  cases.push_back({"long added token over its own prefix", added_token_json(R"("content":")" + longest_token + R"(")"),
                   long_a, std::string(n, 'b'), Ids{0}});
  cases.push_back({"long Unigram piece over its own prefix",
                   R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0.0],["a",-1.0],["b",-1.0],[")" +
                       longest_token + R"(",-2.0]]}})",
                   long_a, std::string(n, 'b'), Ids{1, 1, 1}});
  // A vocabulary token of words that keeps the piece from being cut into words, found anew at
  // every place it occurs.
  cases.push_back({"BPE word-split exception that occurs everywhere",
                   R"({"pre_tokenizer":{"type":"Metaspace","replacement":")" + metaspace +
                       R"(","prepend_scheme":"always","split":false},"model":{"type":"BPE","vocab":{")" + metaspace +
                       R"(":0,"a":1,"b":2,")" + times(n / 8, "a" + metaspace) + R"(a":3},"merges":[]}})",
                   times(n / 2, "a "), times(n / 2, "b "), Ids{0, 1, 0, 1}});
  // Every end of every start was looked up with its own copy of the substring.
  cases.push_back({"WordPiece word as long as the text",
                   R"({"pre_tokenizer":{"type":"Whitespace"},"model":{"type":"WordPiece","unk_token":"[UNK]","max_input_chars_per_word":100000000,)"
                   R"("vocab":{"[UNK]":0,"a":1,"##a":2}}})",
                   std::string(n / 16, 'a'), times(n / 32, "a "), Ids{1, 2, 2}});
  // The continuing prefix was spelt out and looked up again for every character, and the
  // unknown token looked up by its text for every unknown character.
  const std::string long_prefix = std::string(n - 1, '#');
  cases.push_back({"BPE continuing prefix as long as a token may be",
                   R"({"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"BPE","continuing_subword_prefix":")" +
                       long_prefix + R"(","vocab":{"a":1,")" + long_prefix + R"(a":2},"merges":[]}})",
                   long_a, times(n / 2, "a "), Ids{1, 2, 2}});
  const std::string long_unk = std::string(n - 1, 'u');
  cases.push_back({"BPE unknown token as long as a token may be",
                   R"({"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"BPE","unk_token":")" + long_unk +
                       R"(","vocab":{")" + long_unk + R"(":0,"a":1},"merges":[]}})",
                   std::string(n, 'b'), long_a, Ids{0, 0, 0}});
  return cases;
}

TEST(ProportionalCost, HostileTokenizersCostWhatAPlainTextOfTheSameSizeCosts) {
  for (const HostileCase& c : hostile_cases()) {
    auto tokenizer = Tokenizer::from_json(c.json);
    ASSERT_TRUE(tokenizer.has_value()) << c.name << ": " << tokenizer.error();
    auto ids = tokenizer->encode(c.hostile);
    ASSERT_TRUE(ids.has_value()) << c.name << ": " << ids.error().message;
    ASSERT_GE(ids->size(), c.hostile_ids_start.size()) << c.name;
    EXPECT_TRUE(std::equal(c.hostile_ids_start.begin(), c.hostile_ids_start.end(), ids->begin())) << c.name;
    const auto [hostile, control] = encode_seconds(*tokenizer, c.hostile, c.control);
    // Linear work gives a ratio of one to twenty, up to a hundred on a busy machine for the
    // Unigram lattice that cannot be let go while the long piece may still complete; the work
    // these texts once took gave 1,500 to 10,000 at this size.
    EXPECT_LT(hostile, 250 * control) << c.name << ": " << hostile << " s against " << control << " s";
  }
}

TEST(ProportionalCost, ARegexSearchThatBacktracksWithoutEndFailsTheEncodeSoon) {
  // Each place of a run of "a" once tried every way of cutting the run before giving up: each
  // run stays inside the engine's limit for one match, and all of them took minutes.
  auto tokenizer = Tokenizer::from_json(
      R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a+)+b"},"behavior":"Isolated","invert":false},)"
      R"("model":)" + kWordLevel + "}");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  constexpr std::size_t n = 24000;
  const std::string hostile = times(n / 20, std::string(19, 'a') + " ");
  const std::string control = times(n / 2, "ab");
  auto ids = tokenizer->encode(hostile);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message, "regex search passed the work bound of 3137536 units for a 24000-byte text");
  auto plain = tokenizer->encode(control);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->size(), n / 2);
  const auto [spent, plain_spent] = encode_seconds(*tokenizer, hostile, control);
  // The bound allows a few hundred retries a byte where a sound pattern takes one or two; without
  // it the ratio was many thousands.
  EXPECT_LT(spent, 500 * plain_spent) << spent << " s against " << plain_spent << " s";
}

// Where the vocabulary table's standard, unseeded hash of a text would put it: a table of
// `slots` entries (a power of two), the hash's halves folded into 32 bits.
std::size_t unseeded_slot(std::string_view text, std::size_t slots) {
  const std::size_t h = std::hash<std::string_view>{}(text);
  return static_cast<std::uint32_t>(h ^ (h >> 32)) & (slots - 1);
}

TEST(ProportionalCost, TokensChosenToShareHashSlotsCostWhatOtherTokensCost) {
  // 8,000 tokens whose standard hash falls just before the slot of "a" fill one run of slots
  // that every lookup of "a" walked: 8,000 probes a character. Other tokens are found at once.
  constexpr std::size_t kCrowd = 8000;
  constexpr std::size_t kSlots = 16384;  // the table of kCrowd + 2 tokens
  const std::size_t target = unseeded_slot("a", kSlots);
  Vocab vocab;
  vocab.reserve(kCrowd + 2);
  std::uint32_t id = 0;
  for (std::uint64_t k = 0; id < kCrowd; ++k) {
    const std::string token = "k" + std::to_string(k);
    if ((target - unseeded_slot(token, kSlots)) % kSlots < 8) vocab.insert(token, id++);
  }
  vocab.insert("a", id++);
  char control = 'b';
  while ((unseeded_slot(std::string(1, control), kSlots) - target) % kSlots < 2 * kCrowd) ++control;
  vocab.insert(std::string(1, control), id);
  auto model = BpeModel::make(std::move(vocab), {}, std::nullopt, "", "", false, false, false);
  ASSERT_TRUE(model.has_value()) << model.error();
  TokenizerParts parts;
  parts.model = std::move(*model);
  auto tokenizer = Tokenizer::from_parts(std::move(parts));
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  constexpr std::size_t n = 16384;
  const std::string hostile(n, 'a');
  const std::string plain(n, control);
  auto ids = tokenizer->encode(hostile);
  ASSERT_TRUE(ids.has_value()) << ids.error().message;
  EXPECT_EQ(*ids, Ids(n, kCrowd));
  const auto [crowded, other] = encode_seconds(*tokenizer, hostile, plain);
  // A probe or two for either; the run of slots made it about a thousand times the control.
  EXPECT_LT(crowded, 10 * other) << crowded << " s against " << other << " s";
}

TEST(ProportionalCost, UnigramPiecesOfEveryLengthOfARunStopAtTheBudget) {
  // Pieces "a" to "a" x 2,000: every place of a run of "a" ends 2,000 lattice edges. They are
  // charged to the text's budget, and the encode fails once it is spent: about twenty times
  // what the control costs, where all the edges took some five hundred times.
  constexpr std::size_t kLongest = 2000;
  std::string vocab = R"(["<unk>",0.0],["b",-1.0],["c",-1.0])";
  for (std::size_t k = 1; k <= kLongest; ++k) vocab += R"(,[")" + std::string(k, 'a') + R"(",-1.0])";
  auto tokenizer = Tokenizer::from_json(R"({"model":{"type":"Unigram","unk_id":0,"vocab":[)" + vocab + "]}}");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  constexpr std::size_t n = 1 << 16;
  const std::string hostile(n, 'a');
  const std::string control = times(n / 2, "bc");
  auto ids = tokenizer->encode(hostile);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message, "Unigram model passed the work bound of 8454144 units for a 65536-byte text");
  auto plain = tokenizer->encode(control);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->size(), n);
  // A short run still has all its edges: "a" x 100 is one piece (id 2 + 100).
  auto run = tokenizer->encode(std::string(100, 'a'));
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(*run, Ids{102});
  const auto [hostile_s, control_s] = encode_seconds(*tokenizer, hostile, control);
  EXPECT_LT(hostile_s, 200 * control_s) << hostile_s << " s against " << control_s << " s";
}

// Byte-level steps that each add a blank and double the bytes: one piece stays far inside the
// bound, a thousand pieces of one text do not.
TEST(GrowthOfPieces, PreTokenizersAreBoundedByTheWholeTextNotEachPiece) {
  std::string steps = R"({"type":"WhitespaceSplit"})";
  for (int k = 0; k < 6; ++k) steps += R"(,{"type":"ByteLevel","add_prefix_space":true,"use_regex":false})";
  auto tokenizer = Tokenizer::from_json(R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[)" + steps +
                                        R"(]},"model":)" + kWordLevel + "}");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  auto few = tokenizer->encode(times(10, "\u00e9 "));
  ASSERT_TRUE(few.has_value()) << few.error().message;
  EXPECT_EQ(*few, Ids(10, 0));
  auto many = tokenizer->encode(times(1000, "\u00e9 "));  // 252 bytes added a piece: 252,000 past 193,024
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(many.error().past_growth_bound);
  EXPECT_TRUE(many.error().message.starts_with("ByteLevel pre_tokenizer would grow a 3000-byte text past the bound"))
      << many.error().message;
}


// Regex steps that once read the rest of the text at every start, backtracked once a blank and
// restarted the whole search for every larger grant, or filled the engine's stack with the text:
// each against a text of the same size through the same file.
std::string split_json(const std::string& pattern, int steps = 1) {
  std::string list;
  for (int i = 0; i < steps; ++i) {
    list += std::string(i > 0 ? "," : "") + R"({"type":"Split","pattern":{"Regex":")" + pattern +
            R"("},"behavior":"Isolated","invert":false})";
  }
  return R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[)" + list + R"(]},"model":)" + kWordLevel + "}";
}

std::string replace_json(const std::string& pattern_kind, const std::string& pattern, int steps = 1) {
  std::string list;
  for (int i = 0; i < steps; ++i) {
    list += std::string(i > 0 ? "," : "") + R"({"type":"Replace","pattern":{")" + pattern_kind + R"(":")" + pattern +
            R"("},"content":"x"})";
  }
  return R"({"normalizer":{"type":"Sequence","normalizers":[)" + list + R"(]},"model":)" + kWordLevel + "}";
}

const std::string kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)";

std::string prose(std::size_t n) {
  std::string text;
  while (text.size() < n) text += "The river ran past the village, and 42 children watched it.\n";
  text.resize(n);
  return text;
}

std::string mixed_blanks(std::size_t n) {
  const std::string_view blanks[] = {" ", "\t", "\u3000", "\u00a0", " ", " "};
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += blanks[(i * 7 + i / 3) % 6];
  while (text.size() > n) text.pop_back();
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.back() = ' ';
  return text;
}

TEST(ProportionalCost, RegexStepsCostAboutWhatTheirControlCosts) {
  constexpr std::size_t n = 1 << 14;
  const std::string a_run = std::string(n - 2, 'a') + "cb";
  const std::string ab = times(n / 2, "ab");
  const struct {
    const char* name;
    std::string json;
    std::string hostile;
    std::string control;
    double max_ratio;
  } rows[] = {
      // Every start read the run of "a" to its end: 16 KB took a second, 128 KB a minute and more.
      {"possessive Split", split_json("a*+b"), a_run, ab, 20},
      {"atomic Split", split_json("(?>a*)b"), a_run, ab, 20},
      {"Split with a class lookahead", split_json("a(?=[^z]*z)"), a_run, ab, 20},
      {"Split with a lookahead", split_json("a(?=.*z)"), a_run, ab, 20},
      {"Replace with a lookahead", replace_json("Regex", "a(?=.*z)"), a_run, ab, 20},
      // Each step had its own room: sixty-four spent sixty-four times what one may.
      {"64 backtracking Replace steps", replace_json("Regex", "(a+)+b", 64), times(n / 16, std::string(15, 'a') + " "),
       times(n / 16, std::string(15, 'b') + " "), 20},
      {"64 Split steps over blanks", split_json(kQwenPattern, 64), std::string(n, ' '), prose(n), 10},
      // A backtrack a blank, and the whole search run again for each larger grant of retries.
      {"a run of blanks", split_json(kQwenPattern), std::string(4 * n, ' '), prose(4 * n), 6},
      {"a run of mixed blanks", split_json(kQwenPattern), mixed_blanks(4 * n), prose(4 * n), 6},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(row.hostile.size(), row.control.size()) << row.name;
    auto tokenizer = Tokenizer::from_json(row.json);
    ASSERT_TRUE(tokenizer.has_value()) << row.name << ": " << tokenizer.error();
    const auto [hostile, control] = encode_seconds(*tokenizer, row.hostile, row.control);
    EXPECT_LT(hostile, row.max_ratio * control) << row.name << ": " << hostile << " s against " << control << " s";
  }

  // The whole text's split, not one cut where a search's window ended.
  auto qwen = Tokenizer::from_json(split_json(kQwenPattern));
  ASSERT_TRUE(qwen.has_value()) << qwen.error();
  auto blanks = qwen->encode("a" + std::string(n, ' ') + "b");
  ASSERT_TRUE(blanks.has_value()) << blanks.error().message;
  EXPECT_EQ(*blanks, (Ids{1, 0, 0}));  // "a", all blanks but the last, " b"
  auto possessive = Tokenizer::from_json(split_json("a*+b"));
  ASSERT_TRUE(possessive.has_value()) << possessive.error();
  auto run = possessive->encode(a_run);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(*run, (Ids{0, 2}));  // the run and "c", then "b"
}

// A Replace decoder whose pattern read the rest of a token at every start held a reply of a few
// long tokens for minutes.
TEST(ProportionalCost, ARegexReplaceDecoderCostsAboutWhatItsControlCosts) {
  const std::string long_token = std::string(16000, 'a') + "cb";
  const std::string other_token = times(8001, "ab");
  auto tokenizer = Tokenizer::from_json(R"json({"decoder":{"type":"Replace","pattern":{"Regex":"a(?=[^z]*z)"},)json"
                                        R"("content":"x"},"model":{"type":"WordLevel","vocab":{")" +
                                        long_token + R"(":0,")" + other_token + R"(":1},"unk_token":")" + long_token +
                                        R"("}})");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  const std::vector<std::uint32_t> hostile(13, 0);
  const std::vector<std::uint32_t> control(13, 1);
  auto text = tokenizer->decode(hostile, false);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, times(13, long_token));  // no "z" to look ahead to
  const auto [spent, plain] = fastest_seconds([&] { (void)tokenizer->decode(hostile, false); },
                                              [&] { (void)tokenizer->decode(control, false); });
  EXPECT_LT(spent, 20 * plain) << spent << " s against " << plain << " s";
}

// The engine's stack grew by 96 bytes a byte for this pattern on a run of "a", outside every
// bound; it is held to the text's growth bound.
TEST(ProportionalCost, TheRegexStackStaysWithinTheGrowthBound) {
  auto tokenizer = Tokenizer::from_json(split_json("(?:(a)|b)*"));
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  auto ids = tokenizer->encode(std::string(1 << 16, 'a'));
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message, "regex search passed its stack bound of 131104 entries on a 65536-byte text");
  auto plain = tokenizer->encode(times(1 << 10, std::string(63, 'a') + " "));  // runs that fit in it
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
}

}  // namespace
}  // namespace vemo::subword
