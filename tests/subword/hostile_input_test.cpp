// What a tokenizer.json or a text made to break the library gets: a clear refusal at load, or a
// defined result that stays inside the text. Run under the sanitizers, so texts that end inside a
// character are given in heap buffers of exactly their size.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exact_bytes.hpp"
#include "fastest_seconds.hpp"
#include "repeated_text.hpp"
#include "vemo/subword/added_tokens.hpp"
#include "vemo/subword/decoders.hpp"
#include "vemo/subword/models.hpp"
#include "vemo/subword/normalizers.hpp"
#include "vemo/subword/pre_tokenizers.hpp"
#include "vemo/subword/regex.hpp"
#include "vemo/subword/tokenizer.hpp"

// The largest block asked of operator new while an AllocationWatch lives. Blocks past its
// ceiling are refused, so that a step that would allocate far past the growth bound fails its
// test rather than taking the machine's memory.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
std::size_t g_ceiling = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (seen < size && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    if (size > g_ceiling) throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The other forms go the same way, so that every block is freed by the allocator that made it
// (a sorting buffer is asked for without exceptions, for one).
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return ::operator new(size, nothrow); }
// The blocks come from malloc above, which the compiler cannot see where it inlines a delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace vemo::subword {
namespace {

class AllocationWatch {
 public:
  explicit AllocationWatch(std::size_t ceiling) {
    g_ceiling = ceiling;
    g_largest = 0;
    g_watching = true;
  }
  ~AllocationWatch() { g_watching = false; }
  std::size_t largest() const { return g_largest; }
};

using Ids = std::vector<std::uint32_t>;

using test_support::ExactBytes;

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(ch);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kDigits[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kDigits[(bits << (6 - count)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// A precompiled charsmap whose only key is the byte `key`, leading to the replacement at
// `value_offset` in `replacements`: root at unit 0 with offset 0, the key's unit at index `key`
// with offset 1 and a leaf, its value unit at index key ^ 1.
std::string one_key_charsmap(unsigned char key, std::string_view replacements, std::uint32_t value_offset) {
  std::vector<std::uint32_t> units(256, 0);
  units[key] = (1u << 10) | (1u << 8) | key;
  units[key ^ 1u] = value_offset | (1u << 31);
  std::string bytes;
  auto put = [&](std::uint32_t u) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
  };
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (std::uint32_t u : units) put(u);
  bytes.append(replacements);
  return base64(bytes);
}

std::string unigram_with_charsmap(const std::string& charsmap) {
  return R"({"version":"1.0","normalizer":{"type":"Precompiled","precompiled_charsmap":")" + charsmap +
         R"("},"pre_tokenizer":null,"model":{"type":"Unigram","unk_id":0,)"
         R"("vocab":[["<unk>",0.0],["a",-1.0],["b",-2.0],["▁",-3.0]]}})";
}

TEST(PrecompiledNormalizer, ReplacementsThatAreNotUtf8AreRefusedAtLoad) {
  // The sound map first: "a" becomes "b", as the reference implementation gives.
  auto sound = Tokenizer::from_json(unigram_with_charsmap(one_key_charsmap('a', std::string("b\0", 2), 0)));
  ASSERT_TRUE(sound.has_value()) << sound.error();
  auto ids = sound->encode("xa b");
  ASSERT_TRUE(ids.has_value()) << ids.error().message;
  EXPECT_EQ(*ids, (Ids{0, 2, 0, 2}));

  const struct {
    std::string charsmap;
    const char* message;
  } cases[] = {
      // "a" would become a lone lead byte: the Unigram model once wrote past its lattice on it.
      {one_key_charsmap('a', std::string("\xE3\0", 2), 0),
       "Precompiled normalizer: precompiled_charsmap replacements are not valid UTF-8"},
      {one_key_charsmap('a', std::string("\xC3\xA9\0\xFF\0", 5), 0),  // a bad one that no key reaches
       "Precompiled normalizer: precompiled_charsmap replacements are not valid UTF-8"},
      {one_key_charsmap('a', std::string("\xC3\xA9\0", 3), 1),
       "Precompiled normalizer: precompiled_charsmap has a replacement that starts inside a character"},
  };
  for (const auto& c : cases) {
    auto tokenizer = Tokenizer::from_json(unigram_with_charsmap(c.charsmap));
    ASSERT_FALSE(tokenizer.has_value());
    EXPECT_EQ(tokenizer.error(), c.message);
  }
}

TEST(Loading, StringsThatAreNotUtf8AreRefusedByTheReader) {
  // Replace contents, added tokens, vocabulary pieces and decoder texts all come through the JSON
  // reader, which takes no string that is not UTF-8 (lone surrogate escapes included).
  const std::string word_level = R"({"type":"WordLevel","vocab":{"[UNK]":0},"unk_token":"[UNK]"})";
  const std::string cases[] = {
      R"({"normalizer":{"type":"Replace","pattern":{"String":"a"},"content":"\ud800"},"model":)" + word_level + "}",
      R"({"normalizer":{"type":"Replace","pattern":{"String":"a"},"content":")" "\xE3" R"("},"model":)" +
          word_level + "}",
      R"({"added_tokens":[{"id":1,"content":"\udfff"}],"model":)" + word_level + "}",
      R"({"model":{"type":"WordLevel","vocab":{")" "\xC3" R"(":0},"unk_token":"[UNK]"}})",
      R"({"decoder":{"type":"Replace","pattern":{"String":"a"},"content":"\ud83d"},"model":)" + word_level + "}",
  };
  for (const std::string& json : cases) {
    auto tokenizer = Tokenizer::from_json(json);
    ASSERT_FALSE(tokenizer.has_value()) << json;
    EXPECT_TRUE(tokenizer.error().starts_with("invalid JSON: ")) << tokenizer.error();
  }
}

TEST(UnigramModel, APieceCutOffInsideACharacterStaysInsideTheLattice) {
  auto model = UnigramModel::make({{"<unk>", 0.0}, {"a", -1.0}}, 0, false);
  ASSERT_TRUE(model.has_value()) << model.error();
  const ExactBytes piece("a\xE3\x81");
  Ids ids;
  GrowthBound bound(piece.view().size());
  ASSERT_TRUE(tokenize(*model, piece.view(), ids, bound).has_value());
  EXPECT_EQ(ids, (Ids{1, 0}));
}

// Every place that walks a text character by character, on texts whose last character is cut
// off: each gives a defined result without reading past the text.
TEST(CutOffCharacters, EveryCharacterWalkStopsAtTheEndOfTheText) {
  const std::string cut = "Ab\xE2\x82";  // "Ab" and the first two bytes of a three-byte character
  auto normalized = [&](Normalizer step) {
    const ExactBytes text(cut);
    auto out = normalize({std::move(step)}, text.view());
    return out ? *out : "error: " + out.error();
  };
  auto pieces = [&](PreTokenizer step) {
    const ExactBytes text(cut);
    std::vector<std::string> out;
    auto keep = [&](Piece p) -> Expected<void> {
      out.emplace_back(p.text);
      return {};
    };
    auto done = pre_tokenize({std::move(step)}, Piece{text.view(), true}, keep);
    if (!done) out.push_back("error: " + done.error());
    return out;
  };
  auto decoded = [&](Decoder step) {
    auto out = decode_tokens({std::move(step)}, {cut, "x"});
    return out ? *out : "error: " + out.error();
  };
  const std::string replaced = "\xEF\xBF\xBD";  // U+FFFD

  EXPECT_EQ(normalized(LowercaseNormalizer{}), "ab" + replaced);
  EXPECT_EQ(normalized(StripAccentsNormalizer{}), cut);
  EXPECT_EQ(normalized(BertNormalizer{}), "ab");  // cleaning drops U+FFFD
  EXPECT_EQ(normalized(NfkcNormalizer{}), cut);
  EXPECT_EQ(normalized(StripNormalizer{}), cut);

  using Pieces = std::vector<std::string>;
  EXPECT_EQ(pieces(WhitespacePreTokenizer{}), (Pieces{"Ab", "\xE2\x82"}));
  EXPECT_EQ(pieces(WhitespaceSplitPreTokenizer{}), (Pieces{cut}));
  EXPECT_EQ(pieces(PunctuationPreTokenizer{}), (Pieces{cut}));
  EXPECT_EQ(pieces(DigitsPreTokenizer{}), (Pieces{cut}));
  EXPECT_EQ(pieces(BertPreTokenizer{}), (Pieces{cut}));
  EXPECT_EQ(pieces(CharDelimiterSplitPreTokenizer{U'b'}), (Pieces{"A", "\xE2\x82"}));
  EXPECT_EQ(pieces(MetaspacePreTokenizer{}), (Pieces{"\xE2\x96\x81" + cut}));

  EXPECT_EQ(decoded(ByteLevelDecoder{}), "Ab" + replaced + "x");
  EXPECT_EQ(decoded(MetaspaceDecoder{}), cut + "x");
  EXPECT_EQ(decoded(StripDecoder{U'x', 0, 1}), cut);

  // Whether a single-word token touches a word looks at the character after it.
  auto added = AddedVocabulary::make({AddedToken{7, "<t>", false, true}}, {});
  ASSERT_TRUE(added.has_value()) << added.error();
  for (const std::string& text : {std::string("<t>\xC3"), std::string("\xF0\x9F<t>")}) {
    const ExactBytes bytes(text);
    std::vector<std::uint32_t> ids;
    auto keep = [&](Segment s) -> Expected<void> {
      ids.push_back(s.id.value_or(0));
      return {};
    };
    ASSERT_TRUE(added->split(bytes.view(), false, keep).has_value());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{text[0] == '<' ? 7u : 0u, text[0] == '<' ? 0u : 7u})) << text;
  }
}

// A step repeated n times, as a flattened sequence holds it.
template <class Step>
std::vector<Step> repeated(std::size_t n, const Step& step) {
  return std::vector<Step>(n, step);
}

// The bound for a text of n bytes is 64 n + 1024, for all that the steps make together: a chain
// that doubles a text reaches it in a few steps; real chains stay far below it.
TEST(GrowthBound, StepsThatWouldGrowATextPastItFailOthersRunAsBefore) {
  const Normalizer doubling = ReplaceNormalizer{Pattern::from_literal("<"), "<<"};
  const Normalizer doubling_regex = ReplaceNormalizer{*Pattern::from_regex("a"), "aa"};
  const Normalizer doubling_map = *PrecompiledNormalizer::from_base64(one_key_charsmap('a', std::string("aa\0", 3), 0));
  const Normalizer prepend = PrependNormalizer{"▁"};
  const std::string big_a(std::size_t{1} << 20, 'a');
  const std::string arabic_ligature = "\uFDFA";  // 3 bytes; its compatibility decomposition is 33
  const std::string ligature_spelled = "صلى▁الله▁عليه▁وسلم";
  std::vector<Normalizer> real_chain = {NfkdNormalizer{}, ReplaceNormalizer{Pattern::from_literal(" "), "▁"}, prepend};

  const struct {
    const char* name;
    std::vector<Normalizer> steps;
    std::string text;
    std::string want;  // the normalized text, or the error
  } cases[] = {
      {"literal Replace doubling, 40 times", repeated(40, doubling), "<|im_end|>",
       "Replace normalizer would grow a 10-byte text past the bound of 1664 bytes"},
      // 2 + 4 + ... + 512 bytes made in all, then 1024 more would pass 1088.
      {"literal Replace doubling up to the bound", repeated(9, doubling), "<", times(512, "<")},
      {"literal Replace doubling once past it", repeated(10, doubling), "<",
       "Replace normalizer would grow a 1-byte text past the bound of 1088 bytes"},
      {"regex Replace doubling", repeated(40, doubling_regex), "a",
       "Replace normalizer would grow a 1-byte text past the bound of 1088 bytes"},
      {"character map doubling", repeated(40, doubling_map), "a",
       "Precompiled normalizer would grow a 1-byte text past the bound of 1088 bytes"},
      // Each step alone stays far below the bound; their texts together pass it: 26 steps make
      // 1079 bytes, the 27th would make 82 more.
      {"Prepend chain within it", repeated(26, prepend), "a", times(26, "▁") + "a"},
      {"Prepend chain past it", repeated(27, prepend), "a",
       "Prepend normalizer would grow a 1-byte text past the bound of 1088 bytes"},
      // One step whose content would make 4 GiB of a 1 MiB text fails before it allocates.
      {"one literal Replace of a long content", {ReplaceNormalizer{Pattern::from_literal("a"), std::string(4096, 'b')}},
       big_a, "Replace normalizer would grow a 1048576-byte text past the bound of 67109888 bytes"},
      {"one regex Replace of a long content", {ReplaceNormalizer{*Pattern::from_regex("a"), std::string(4096, 'b')}},
       big_a, "Replace normalizer would grow a 1048576-byte text past the bound of 67109888 bytes"},
      {"decomposition, blanks to metaspace, prepend", real_chain, times(100, arabic_ligature),
       "▁" + times(100, ligature_spelled)},
  };
  for (const auto& c : cases) {
    auto out = normalize(c.steps, c.text);
    EXPECT_EQ(out ? *out : out.error(), c.want) << c.name;
  }
}

TEST(GrowthBound, PreTokenizersAndDecodersAreHeldToItToo) {
  // Byte-level mapping doubles a text of non-ASCII characters, and again on its own output.
  const PreTokenizer byte_level = *ByteLevelPreTokenizer::make(false, false);
  std::size_t pieces = 0;
  auto count = [&](Piece) -> Expected<void> {
    ++pieces;
    return {};
  };
  auto done = pre_tokenize(repeated(40, byte_level), Piece{"é", true}, count);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "ByteLevel pre_tokenizer would grow a 2-byte text past the bound of 1152 bytes");
  EXPECT_EQ(pieces, 0u);
  ASSERT_TRUE(pre_tokenize(repeated(5, byte_level), Piece{"é", true}, count));
  EXPECT_EQ(pieces, 1u);

  const std::vector<Decoder> doubling = repeated<Decoder>(40, ReplaceDecoder{Pattern::from_literal("<"), "<<"});
  auto decoded = decode_tokens(doubling, {"<", "a"});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "Replace decoder would grow a 2-byte text past the bound of 1152 bytes");
  auto within = decode_tokens(std::vector<Decoder>(doubling.begin(), doubling.begin() + 9), {"<", "a"});
  ASSERT_TRUE(within.has_value()) << within.error();
  EXPECT_EQ(*within, times(512, "<") + "a");

  // A WordPiece decoder puts a blank before every token but the first: each step grows the text
  // by a little, checked only once the step is done, and what the steps make is summed.
  const std::vector<std::string> letters(100, "x");
  const std::vector<Decoder> spacing = repeated<Decoder>(20, WordPieceDecoder{"##", false});
  auto spaced = decode_tokens(std::vector<Decoder>(spacing.begin(), spacing.begin() + 5), letters);
  ASSERT_TRUE(spaced.has_value()) << spaced.error();
  EXPECT_EQ(*spaced, "x" + times(99, "     x"));
  auto past = decode_tokens(spacing, letters);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), "decoder would grow a 100-byte text past the bound of 7424 bytes");
}

// Forty Replace steps of "<" to "<<": a 3.9 KB file that once took minutes and then all memory.
std::string doubling_tokenizer_json(bool normalized_added_token) {
  std::string steps;
  for (int i = 0; i < 40; ++i) {
    steps += std::string(i ? "," : "") + R"({"type":"Replace","pattern":{"String":"<"},"content":"<<"})";
  }
  return R"({"added_tokens":[{"id":1,"content":"<s>","special":true,"normalized":)" +
         std::string(normalized_added_token ? "true" : "false") +
         R"(}],"normalizer":{"type":"Sequence","normalizers":[)" + steps +
         R"(]},"model":{"type":"WordLevel","vocab":{"[UNK]":0},"unk_token":"[UNK]"}})";
}

TEST(GrowthBound, EncodingPastItBlamesTheTokenizer) {
  auto tokenizer = Tokenizer::from_json(doubling_tokenizer_json(false));
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  EXPECT_EQ(*tokenizer->encode("no markup <s> here"), (Ids{0, 1, 0}));
  auto ids = tokenizer->encode("a<b");
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message, "Replace normalizer would grow a 3-byte text past the bound of 1216 bytes");
  EXPECT_TRUE(ids.error().past_growth_bound);

  // An added token that is matched in normalized text is normalized while the file is read.
  auto refused = Tokenizer::from_json(doubling_tokenizer_json(true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Replace normalizer would grow a 3-byte text past the bound of 1216 bytes");
}

TEST(GrowthBound, NoStepAllocatesFarPastIt) {
  // 64 KiB of "a": the bound is 4,195,328 bytes. Turning each "a" into twenty U+FDFA makes 60
  // times the text, and their compatibility decomposition would make 660 times, 43 MB: it must
  // stop where the bound does, not build all of it and look afterwards. A literal Replace of a
  // long content would make 256 MiB, and must be refused before its text is allocated.
  const std::string text(std::size_t{1} << 16, 'a');
  const std::size_t limit = GrowthBound(text.size()).limit();
  const struct {
    const char* name;
    std::vector<Normalizer> steps;
  } cases[] = {
      {"Replace then NFKD", {ReplaceNormalizer{Pattern::from_literal("a"), times(20, "\uFDFA")}, NfkdNormalizer{}}},
      {"Replace then NFKC", {ReplaceNormalizer{Pattern::from_literal("a"), times(20, "\uFDFA")}, NfkcNormalizer{}}},
      {"literal Replace", {ReplaceNormalizer{Pattern::from_literal("a"), std::string(4096, 'b')}}},
      {"Prepend", {PrependNormalizer{std::string(limit, 'b')}}},
  };
  for (const auto& c : cases) {
    Expected<std::string> out;
    std::size_t largest = 0;
    {
      AllocationWatch watch(2 * limit);
      out = normalize(c.steps, text);
      largest = watch.largest();
    }
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_TRUE(out.error().ends_with("would grow a 65536-byte text past the bound of 4195328 bytes")) << out.error();
    EXPECT_LE(largest, limit) << c.name;
  }
}

TEST(GrowthBound, PreTokenizersCountWhatTheyAddBeforeTheyBuildIt) {
  // 1 MiB of blanks would become 3 MiB of metaspaces, and 1 MiB of "é" 2 MiB of byte-level
  // characters; a bound for a text of 1 KiB lets neither be built.
  const std::string blanks(std::size_t{1} << 20, ' ');
  const std::string accents = times(std::size_t{1} << 19, "é");
  const struct {
    const char* name;
    PreTokenizer step;
    const std::string& text;
  } cases[] = {
      {"Metaspace", MetaspacePreTokenizer{}, blanks},
      {"ByteLevel", *ByteLevelPreTokenizer::make(false, false), accents},
  };
  for (const auto& c : cases) {
    GrowthBound bound(1024);
    Expected<void> done;
    std::size_t largest = 0;
    {
      AllocationWatch watch(c.text.size());
      done = pre_tokenize({c.step}, Piece{c.text, true}, [](Piece) -> Expected<void> { return {}; }, bound);
      largest = watch.largest();
    }
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), std::string(c.name) + " pre_tokenizer would grow a 1024-byte text past the bound of 66560 bytes");
    EXPECT_LT(largest, bound.limit()) << c.name;
  }
}

TEST(GrowthBound, HoldsForTheWholeTextNotEachStretchBetweenAddedTokens) {
  // Each stretch "a" between the added tokens "," becomes 1,001 bytes: little for one stretch,
  // 32 MB for 64 KiB of them.
  const std::string json = R"({"added_tokens":[{"id":1,"content":",","normalized":false}],)"
                           R"("normalizer":{"type":"Prepend","prepend":")" +
                           std::string(1000, 'x') +
                           R"("},"model":{"type":"WordLevel","vocab":{"[UNK]":0},"unk_token":"[UNK]"}})";
  auto tokenizer = Tokenizer::from_json(json);
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  auto few = tokenizer->encode("a,");
  ASSERT_TRUE(few.has_value()) << few.error().message;
  EXPECT_EQ(*few, (Ids{0, 1}));
  auto ids = tokenizer->encode(times(std::size_t{1} << 15, "a,"));
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message, "Prepend normalizer would grow a 65536-byte text past the bound of 4195328 bytes");
  EXPECT_TRUE(ids.error().past_growth_bound);
}

// A BPE model spells a character it has no token for in byte tokens, and the continuing prefix
// or end-of-word suffix around it too: a prefix of 64 KiB made 589,844 ids of 20 bytes of "é",
// and 20 KB of them took 5 GB before the process died. The ids past one a byte count before they
// are made, whether the model makes them or the cache of pieces repeats them, and are held to 8 a
// byte of the piece (a suffix of 16 bytes after each "é" passes, one of 32 does not) and, where a
// normalizer grew the pieces, to 8 a byte of the text.
TEST(GrowthBound, ABpePrefixOrSuffixSpeltInByteTokensCountsBeforeItsIdsAreMade) {
  auto bpe = [](std::string_view field, std::size_t length, std::string_view pre_tokenizer,
                std::string_view normalizer = "null") {
    return R"({"normalizer":)" + std::string(normalizer) + R"(,"pre_tokenizer":)" + std::string(pre_tokenizer) +
           R"(,"model":{"type":"BPE","byte_fallback":true,")" + std::string(field) + R"(":")" +
           std::string(length, '#') + R"(","vocab":{"<0x23>":0,"<0xC3>":1,"<0xA9>":2,"a":3},"merges":[]}})";
  };
  constexpr std::size_t kLongest = 65536;
  const std::string split = R"({"type":"WhitespaceSplit"})";
  // Each "x" becomes ten pieces of "é", each within the bound of its own piece.
  const std::string ten_pieces =
      R"({"type":"Replace","pattern":{"String":"x"},"content":")" + times(10, "\u00e9 ") + R"("})";
  Ids sixteen_after_each;  // "é" in byte tokens, then 16 of "#", for each of 6000 pieces
  for (int piece = 0; piece < 6000; ++piece) {
    sixteen_after_each.insert(sixteen_after_each.end(), {1, 2});
    sixteen_after_each.insert(sixteen_after_each.end(), 16, 0);
  }
  const struct {
    const char* name;
    std::string json;
    std::string text;
    std::string want;  // the error, or empty for the ids below
    Ids ids;
  } cases[] = {
      {"a real prefix", bpe("continuing_subword_prefix", 2, "null"), "a\u00e9\u00e9", "", {3, 0, 0, 1, 2, 0, 0, 1, 2}},
      {"a real suffix over pieces", bpe("end_of_word_suffix", 4, split), "\u00e9 \u00e9", "",
       {1, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0}},
      {"the longest prefix made by the model", bpe("continuing_subword_prefix", kLongest, "null"),
       times(10000, "\u00e9"),
       "BPE model would make 655294464 ids beyond one a byte of a 20000-byte piece, past the bound of 160000", {}},
      {"the longest suffix on the first piece", bpe("end_of_word_suffix", kLongest, split), times(6000, "\u00e9 "),
       "BPE model would make 65536 ids beyond one a byte of a 2-byte piece, past the bound of 16", {}},
      {"a suffix of 16 bytes on each piece", bpe("end_of_word_suffix", 16, split), times(6000, "\u00e9 "), "",
       sixteen_after_each},
      {"a suffix of 32 bytes on each piece", bpe("end_of_word_suffix", 32, split), times(6000, "\u00e9 "),
       "BPE model would make 32 ids beyond one a byte of a 2-byte piece, past the bound of 16", {}},
      {"a suffix on pieces a normalizer made, repeated from the cache",
       bpe("end_of_word_suffix", 16, split, ten_pieces), std::string(1000, 'x'),
       "BPE model would make more than 8256 ids beyond one a byte for a 1000-byte text", {}},
  };
  for (const auto& c : cases) {
    auto tokenizer = Tokenizer::from_json(c.json);
    ASSERT_TRUE(tokenizer.has_value()) << c.name << ": " << tokenizer.error();
    std::expected<Ids, EncodeError> ids;
    {
      AllocationWatch watch(std::size_t{64} << 20);
      ids = tokenizer->encode(c.text);
    }
    if (c.want.empty()) {
      ASSERT_TRUE(ids.has_value()) << c.name << ": " << ids.error().message;
      EXPECT_EQ(*ids, c.ids) << c.name;
      continue;
    }
    ASSERT_FALSE(ids.has_value()) << c.name << ": " << ids->size() << " ids";
    EXPECT_EQ(ids.error().message, c.want) << c.name;
    EXPECT_TRUE(ids.error().past_growth_bound) << c.name;
  }
}

std::string word_level_with(std::string_view members) {
  return "{" + std::string(members) + R"("model":{"type":"WordLevel","vocab":{"[UNK]":0},"unk_token":"[UNK]"}})";
}

// A chain of the given component, `count` steps of `step`, as a "Sequence".
std::string chain(std::string_view kind, std::string_view list, std::size_t count, std::string_view step) {
  std::string steps;
  for (std::size_t i = 0; i < count; ++i) steps += (i ? "," : "") + std::string(step);
  return "\"" + std::string(kind) + R"(":{"type":"Sequence",")" + std::string(list) + R"(":[)" + steps + "]},";
}

std::string added_tokens(std::size_t count, std::size_t length) {
  std::string tokens;
  for (std::size_t i = 0; i < count; ++i) {
    tokens += (i ? "," : "") + std::string(R"({"id":0,"content":")") + std::to_string(i) +
              std::string(length, 'a') + "\"}";
  }
  return R"("added_tokens":[)" + tokens + "],";
}

TEST(Loading, StructuresNoRealTokenizerComesNearAreRefused) {
  const std::string long_token(65537, 'a');
  const std::string longest_token(65536, 'a');
  const struct {
    const char* name;
    std::string json;
    std::string want;  // the load error, or empty when the file loads
  } cases[] = {
      {"normalizer chain at the limit", word_level_with(chain("normalizer", "normalizers", 64, R"({"type":"NFC"})")),
       ""},
      {"normalizer chain past it", word_level_with(chain("normalizer", "normalizers", 65, R"({"type":"NFC"})")),
       "normalizer: a chain of 65 steps is past the limit of 64 steps"},
      {"pre_tokenizer chain past it",
       word_level_with(chain("pre_tokenizer", "pretokenizers", 65, R"({"type":"Whitespace"})")),
       "pre_tokenizer: a chain of 65 steps is past the limit of 64 steps"},
      {"decoder chain past it", word_level_with(chain("decoder", "decoders", 65, R"({"type":"Fuse"})")),
       "decoder: a chain of 65 steps is past the limit of 64 steps"},
      {"vocabulary token at the limit",
       R"({"model":{"type":"WordLevel","vocab":{"[UNK]":0,")" + longest_token + R"(":1},"unk_token":"[UNK]"}})", ""},
      {"vocabulary token past it",
       R"({"model":{"type":"WordLevel","vocab":{"[UNK]":0,")" + long_token + R"(":1},"unk_token":"[UNK]"}})",
       "WordLevel model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"BPE token past it",
       R"({"model":{"type":"BPE","vocab":{"a":0,")" + long_token + R"(":1},"merges":[]}})",
       "BPE model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"BPE continuing prefix past it",
       R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[],"continuing_subword_prefix":")" + long_token + R"("}})",
       "BPE model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"BPE end-of-word suffix past it",
       R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[],"end_of_word_suffix":")" + long_token + R"("}})",
       "BPE model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"BPE unknown token past it",
       R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[],"unk_token":")" + long_token + R"("}})",
       "BPE model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"WordPiece unknown token past it",
       R"({"model":{"type":"WordPiece","vocab":{"a":0},"unk_token":")" + long_token + R"("}})",
       "WordPiece model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"WordLevel unknown token past it",
       R"({"model":{"type":"WordLevel","vocab":{"a":0},"unk_token":")" + long_token + R"("}})",
       "WordLevel model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"Unigram piece past it",
       R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0.0],[")" + long_token + R"(",-1.0]]}})",
       "Unigram model: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"added token past it", word_level_with(added_tokens(1, 65536)),
       "added token: a token of 65537 bytes is past the limit of 65536 bytes"},
      {"added tokens at the limit", word_level_with(added_tokens(65536, 0)), ""},
      {"added tokens' bytes at the limit", word_level_with(added_tokens(64, 65534)), ""},
      {"added tokens' bytes past it", word_level_with(added_tokens(65, 65534)),
       "added_tokens: 4259830 bytes of tokens are past the limit of 4194304 bytes"},
      {"added tokens past it", word_level_with(added_tokens(65537, 0)),
       "added_tokens: 65537 tokens are past the limit of 65536 tokens"},
  };
  for (const auto& c : cases) {
    auto tokenizer = Tokenizer::from_json(c.json);
    EXPECT_EQ(tokenizer ? std::string() : tokenizer.error(), c.want) << c.name;
  }
}

// Files and texts made to hold an encode for minutes or to take all memory, each against a text
// of the same size that the same file encodes as it should. The hostile text may cost what the
// growth bound lets the steps make, and its control less; `max_ratio` allows for that.
TEST(HostileInput, EncodingCostsInProportionToTheText) {
  const std::string word_level = R"("model":{"type":"WordLevel","vocab":{"[UNK]":0,"a":1},"unk_token":"[UNK]"})";
  constexpr std::size_t n = std::size_t{1} << 16;  // bytes of every text
  const std::string lowercase_steps = [] {
    std::string steps;
    for (int i = 0; i < 63; ++i) steps += R"(,{"type":"Lowercase"})";
    return steps;
  }();
  // Runs of 18 letters, each closed by `end`.
  auto runs_of = [&](char letter, char end) {
    return times(n / 19, std::string(18, letter) + end) + std::string(n % 19, letter);
  };
  const std::string marks_reversed = "a" + times(n / 4, "\u0301") + times(n / 4 - 1, "\u0316");
  const std::string marks_ordered = "a" + times(n / 4 - 1, "\u0316") + times(n / 4, "\u0301");
  const struct {
    const char* name;
    std::string json;
    std::string hostile;
    std::string control;
    double max_ratio;
  } rows[] = {
      // An exchange sort of the marks took minutes.
      {"NFC over marks in reverse canonical order", R"({"normalizer":{"type":"NFC"},)" + word_level + "}",
       marks_reversed, marks_ordered, 4},
      {"BertNormalizer stripping accents over them",
       R"({"normalizer":{"type":"BertNormalizer","lowercase":false,"strip_accents":true},)" + word_level + "}", marks_reversed,
       marks_ordered, 4},
      // Each Lowercase step stayed below the bound and went over 31 times the text. (A shorter
      // text, so that 31 times it stays in the processor's caches as the control does; other
      // work on the machine still evicts it, so the ratio may reach ten.)
      {"a 31-fold Replace, then 63 Lowercase steps",
       R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"Replace","pattern":{"String":"a"},"content":")" +
           times(31, "a") + R"("})" + lowercase_steps + "]}," + word_level + "}",
       std::string(n / 4, 'a'), std::string(n / 4, 'b'), 16},
      // The decomposition was built whole, 330 times the text, and looked at afterwards.
      {"a 30-fold Replace, then NFKD",
       R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"Replace","pattern":{"String":"a"},"content":")" +
           times(10, "\uFDFA") + R"("},{"type":"NFKD"}]},)" + word_level + "}",
       std::string(n, 'a'), times(n / 3, "\uFDFA") + "a", 16},
      // Every stretch between the added tokens had a bound of its own. The control's stretches
      // are just long enough for the 1,000 bytes prepended to each to stay within the bound.
      {"an added token and a Prepend of 1,000 bytes",
       R"({"added_tokens":[{"id":5,"content":",","normalized":false}],"normalizer":{"type":"Prepend","prepend":")" +
           std::string(1000, 'x') + R"("},)" + word_level + "}",
       times(n / 2, "a,"), times(n / 17, std::string(16, 'a') + ",") + std::string(n % 17, 'a'), 4},
      // Every piece, and every stretch between added tokens, had a million retries of its own for
      // a pattern that backtracks without end: seconds for a page. The work stops at the bound
      // for the text, and the control's pieces cost the pattern almost nothing.
      {"a backtracking Split regex over many pieces",
       R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},)"
       R"({"type":"Split","pattern":{"Regex":"(a+)+b"},"behavior":"Isolated","invert":false}]},)" + word_level + "}",
       runs_of('a', ' '), runs_of('b', ' '), 200},
      {"a backtracking Replace regex over many stretches between added tokens",
       R"({"added_tokens":[{"id":5,"content":",","normalized":false}],)"
       R"("normalizer":{"type":"Replace","pattern":{"Regex":"(a+)+b"},"content":"x"},)" + word_level + "}",
       runs_of('a', ','), runs_of('b', ','), 200},
      // Each place of the text was compared anew with the pattern as far as the text follows it.
      {"a long literal Replace over its own prefix",
       R"({"normalizer":{"type":"Replace","pattern":{"String":")" + std::string(n / 2 - 1, 'a') +
           R"(b"},"content":"x"},)" + word_level + "}",
       std::string(n, 'a'), std::string(n, 'b'), 8},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(row.hostile.size(), row.control.size()) << row.name;
    auto tokenizer = Tokenizer::from_json(row.json);
    ASSERT_TRUE(tokenizer.has_value()) << row.name << ": " << tokenizer.error();
    const auto [hostile, control] = fastest_seconds([&] { (void)tokenizer->encode(row.hostile); },
                                                    [&] { (void)tokenizer->encode(row.control); });
    EXPECT_TRUE(tokenizer->encode(row.control).has_value()) << row.name;
    EXPECT_LT(hostile, row.max_ratio * control) << row.name << ": " << hostile << " s against " << control << " s";
  }
}

TEST(Vocabulary, SparseIdsCostNoTableOfTheLargestId) {
  // Once the vocabulary was a table indexed by id: this file of 75 bytes took 266 MB.
  const std::string json = R"({"model":{"type":"WordLevel","vocab":{"a":0,"z":67108863},"unk_token":"a"}})";
  auto tokenizer = Tokenizer::from_json(json);
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  EXPECT_EQ(tokenizer->token_to_id("z"), 67108863u);
  auto text = tokenizer->decode(Ids{67108863, 67108862, 0, 5}, false);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "z a");  // ids that name nothing are left out

  // A text given again takes the new id; the old one still names it.
  Vocab vocab;
  for (std::uint32_t id = 0; id < 1000; ++id) vocab.insert("t" + std::to_string(id), id * 4099);
  vocab.insert("t3", 5);
  EXPECT_EQ(vocab.find("t3"), 5u);
  ASSERT_NE(vocab.text_of(3 * 4099), nullptr);
  EXPECT_EQ(*vocab.text_of(3 * 4099), "t3");
  EXPECT_EQ(*vocab.text_of(5), "t3");
  EXPECT_EQ(*vocab.text_of(999 * 4099), "t999");
  EXPECT_EQ(vocab.text_of(4099 + 1), nullptr);
}

TEST(Regex, ACompiledPatternLivesAsLongAsItsHolders) {
  auto first = Regex::compile("held (only) while used");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = Regex::compile("held (only) while used");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->get(), second->get());  // one compiled object for one pattern text

  std::weak_ptr<const Regex> watch = *first;
  first->reset();
  EXPECT_FALSE(watch.expired());
  second->reset();
  EXPECT_TRUE(watch.expired());  // freed with its last holder, not kept for the process

  auto again = Regex::compile("held (only) while used");
  ASSERT_TRUE(again.has_value()) << again.error();
  WorkBudget work(20);
  Regex::Matches matches(**again, "held only while used", work);
  auto match = matches.next();
  ASSERT_TRUE(match.has_value() && match->has_value());
  EXPECT_EQ(**match, (std::pair<std::size_t, std::size_t>{0, 20}));
}

}  // namespace
}  // namespace vemo::subword

namespace vemo::subword {
namespace {

// A Replace decoder that grows each "a" to 64 bytes, within the growth bound, over tokens that are
// long runs of "a": a caller that can take only a little gets its failure before the text is built.
TEST(DecodeLimit, DecodersBuildNoTextPastTheMostBytesAskedFor) {
  const std::string long_token(std::size_t{1} << 16, 'a');
  auto tokenizer = Tokenizer::from_json(R"({"model":{"type":"WordLevel","vocab":{"[UNK]":0,")" + long_token +
                                        R"(":1},"unk_token":"[UNK]"},"decoder":{"type":"Replace","pattern":)"
                                        R"({"String":"a"},"content":")" +
                                        std::string(64, 'b') + R"("}})");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  const std::vector<std::uint32_t> ids(4, 1);
  auto whole = tokenizer->decode(ids, false);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->size(), 4 * long_token.size() * 64);

  constexpr std::size_t most = std::size_t{1} << 20;
  std::size_t largest = 0;
  {
    AllocationWatch watch(4 * most);
    auto capped = tokenizer->decode(ids, false, most);
    largest = watch.largest();
    ASSERT_FALSE(capped.has_value());
    EXPECT_TRUE(capped.error().past_most_bytes) << capped.error().message;
  }
  EXPECT_LE(largest, 2 * most);
  auto fits = tokenizer->decode(ids, false, whole->size());
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(*fits, *whole);

  // Without decoders the tokens are joined with blanks; the joined size is known before joining.
  auto plain = Tokenizer::from_json(R"({"model":{"type":"WordLevel","vocab":{"[UNK]":0,"ab":1},"unk_token":"[UNK]"}})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain->decode(std::vector<std::uint32_t>{1, 1}, false, 5), "ab ab");
  auto past = plain->decode(std::vector<std::uint32_t>{1, 1}, false, 4);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().past_most_bytes);
}

}  // namespace
}  // namespace vemo::subword
