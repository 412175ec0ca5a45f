// The front of a call: what encoding a text holds is weighed before it is made, a prompt whose
// bytes alone pass the context is refused before it is encoded, and a reply whose tokens' texts
// pass what the call can return stops before its text is built.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "runtime_fixture.hpp"
#include "vemo/inference/embed.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/tokenizer.hpp"
#include "vemo/json/reader.hpp"
#include "peak_memory.hpp"
#include "vemo/sys/memory_status.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using runtime_test::build_model;
using runtime_test::model_picking_3_or_4;
using runtime_test::ModelSpec;
using test_support::InjectedMemory;
using test_support::peak_growth;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::string tokenizer_json(const std::string& model, const std::string& added = "[]",
                           const std::string& normalizer = "null", const std::string& pre_tokenizer = "null") {
  return R"({"version":"1.0","added_tokens":)" + added + R"(,"normalizer":)" + normalizer +
         R"(,"pre_tokenizer":)" + pre_tokenizer + R"(,"post_processor":null,"decoder":null,"model":)" + model + "}";
}

TokenizerHandle handle_of(const std::string& json) {
  auto tokenizer = subword::Tokenizer::from_json(json);
  if (!tokenizer) {
    ADD_FAILURE() << tokenizer.error();
    std::abort();
  }
  auto handle = collect_stop_ids(std::move(*tokenizer));
  if (!handle) {
    ADD_FAILURE() << handle.error().text();
    std::abort();
  }
  return std::move(*handle);
}

fs::path reference_dir() {
  const char* dir = std::getenv("VEMO_REFERENCE_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : "../shared/reference") / "tokenizers";
}

std::optional<TokenizerHandle> reference_tokenizer(const std::string& name) {
  const fs::path file = reference_dir() / name / "tokenizer.json";
  if (!fs::exists(file)) return std::nullopt;
  auto tokenizer = load_tokenizer((reference_dir() / name).string());
  EXPECT_TRUE(tokenizer && *tokenizer) << name;
  if (!tokenizer || !*tokenizer) return std::nullopt;
  return std::move(**tokenizer);
}

// The reference strings joined and repeated to `bytes` bytes: prose, code, numbers, several scripts.
std::string prose_of(std::size_t bytes) {
  std::ifstream file(reference_dir() / "strings.jsonl", std::ios::binary);
  std::string joined, line;
  while (std::getline(file, line)) {
    auto value = json::parse(line);
    if (value && value->as_string()) joined.append(*value->as_string()).append("\n");
  }
  if (joined.empty()) joined = "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  text.reserve(bytes + joined.size());
  while (text.size() < bytes) text.append(joined);
  text.resize(bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() + unit.size() <= bytes) text.append(unit);
  return text;
}

const std::vector<std::string> kReferenceNames = {"bert-base-uncased", "bytelevel-gpt2style", "gemma3", "llama3",
                                                  "mistral",           "qwen3",               "unigram-t5style",
                                                  "wordlevel"};

// ---- Which tokenizers bound their ids by their text's bytes ----

TEST(MostBytesPerId, OnlyTokenizersThatCannotShrinkOrDropTextBoundTheirIds) {
  const std::string vocab = R"("vocab":{"<unk>":0,"a":1,"b":2,"ab":3,"abcdefgh":4},"merges":["a b"])";
  const std::string bpe = R"({"type":"BPE",)" + vocab + R"(,"unk_token":"<unk>","fuse_unk":false})";
  const std::string fused = R"({"type":"BPE",)" + vocab + R"(,"unk_token":"<unk>","fuse_unk":true})";
  const std::string dropping = R"({"type":"BPE",)" + vocab + R"(,"unk_token":null})";
  const std::string long_added =
      R"([{"id":9,"content":"<|a marker of 24 bytes|>","single_word":false,"lstrip":false,"rstrip":false,)"
      R"("normalized":false,"special":true}])";
  const std::string stripping_added =
      R"([{"id":9,"content":"<m>","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true}])";
  const struct {
    const char* name;
    std::string json;
    std::optional<std::size_t> most;
  } cases[] = {
      {"unknown characters each their own token", tokenizer_json(bpe), 8},
      {"unknown runs fused", tokenizer_json(fused), std::nullopt},
      {"unknown characters dropped", tokenizer_json(dropping), std::nullopt},
      {"an added token longer than the vocabulary's", tokenizer_json(bpe, long_added), 24},
      {"an added token that swallows blanks", tokenizer_json(bpe, stripping_added), std::nullopt},
      {"prepend", tokenizer_json(bpe, "[]", R"({"type":"Prepend","prepend":"▁"})"), 8},
      {"blank to a longer mark", tokenizer_json(bpe, "[]", R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})"), 8},
      {"replace to shorter", tokenizer_json(bpe, "[]", R"({"type":"Replace","pattern":{"String":"ab"},"content":"a"})"),
       std::nullopt},
      {"replace by a pattern", tokenizer_json(bpe, "[]", R"({"type":"Replace","pattern":{"Regex":"a+"},"content":"aa"})"),
       std::nullopt},
      {"composition", tokenizer_json(bpe, "[]", R"({"type":"NFC"})"), std::nullopt},
      {"decomposition", tokenizer_json(bpe, "[]", R"({"type":"NFD"})"), std::nullopt},
      {"lowercase", tokenizer_json(bpe, "[]", R"({"type":"Lowercase"})"), std::nullopt},
      {"strip", tokenizer_json(bpe, "[]", R"({"type":"Strip","strip_left":true,"strip_right":true})"), std::nullopt},
      {"a sequence with one shrinking step",
       tokenizer_json(bpe, "[]", R"({"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"▁"},{"type":"NFKC"}]})"),
       std::nullopt},
      {"split keeping its matches",
       tokenizer_json(bpe, "[]", "null", R"({"type":"Split","pattern":{"String":" "},"behavior":"Isolated","invert":false})"),
       8},
      {"split removing its matches",
       tokenizer_json(bpe, "[]", "null", R"({"type":"Split","pattern":{"String":" "},"behavior":"Removed","invert":false})"),
       std::nullopt},
      {"blanks dropped", tokenizer_json(bpe, "[]", "null", R"({"type":"WhitespaceSplit"})"), std::nullopt},
      {"metaspace", tokenizer_json(bpe, "[]", "null", R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})"),
       8},
      {"whole words unknown",
       tokenizer_json(R"({"type":"WordLevel","vocab":{"[UNK]":0,"abc":1},"unk_token":"[UNK]"})"), std::nullopt},
      {"unigram without every byte token",
       tokenizer_json(R"({"type":"Unigram","unk_id":0,"byte_fallback":true,"vocab":[["<unk>",0.0],["a",-1.0]]})"),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_of(c.json).most_bytes_per_id, c.most) << c.name;
}

// The bound is a claim about every text: on the real tokenizers that have one, no reference
// string and no run of one character makes fewer ids than its bytes over the longest token.
TEST(MostBytesPerId, NoTextMakesFewerIdsOnTheReferenceTokenizers) {
  const std::vector<std::string> texts = [] {
    std::vector<std::string> all;
    std::ifstream file(reference_dir() / "strings.jsonl", std::ios::binary);
    for (std::string line; std::getline(file, line);) {
      if (auto value = json::parse(line); value && value->as_string()) all.push_back(*value->as_string());
    }
    for (std::string_view unit : {" ", "\n", "a", "é", "\xEF\xB7\xBA", "\xE3\x80\x80", "<s>", "\xF0\x9F\x98\x80"})
      all.push_back(repeated(unit, 20000));
    return all;
  }();
  std::vector<std::string> bounded;
  for (const std::string& name : kReferenceNames) {
    std::optional<TokenizerHandle> handle = reference_tokenizer(name);
    if (!handle) GTEST_SKIP() << "reference data not found at " << reference_dir() << " (set VEMO_REFERENCE_DIR)";
    if (!handle->most_bytes_per_id) continue;
    bounded.push_back(name);
    const std::size_t most = *handle->most_bytes_per_id;
    for (const std::string& text : texts) {
      auto ids = tokenize(*handle, text);
      if (!ids) continue;  // the prompt then falls back to one id a byte
      EXPECT_GE(ids->size() * most, text.size()) << name << " on " << text.substr(0, 40);
    }
  }
  // The models that compose or fold text (NFC, NFKC-like maps, lowercasing) or drop blanks have
  // no bound; the byte-level and sentencepiece ones do.
  EXPECT_EQ(bounded, (std::vector<std::string>{"bytelevel-gpt2style", "gemma3", "llama3", "mistral"}));
}

// ---- A prompt its bytes prove longer than the context ----

Model model_with_context(std::uint64_t context, std::optional<TokenizerHandle> tokenizer) {
  Model model = build_model(ModelSpec{});
  model.config.context_length = context;
  model.tokenizer = std::move(tokenizer);
  return model;
}

TEST(PromptBytes, APromptItsBytesProveTooLongIsRefusedBeforeItIsWeighedOrEncoded) {
  const std::string bounded = tokenizer_json(
      R"({"type":"BPE","vocab":{"<unk>":0,"a":1,"b":2,"ab":3,"abcdefgh":4},"merges":["a b"],"unk_token":"<unk>","fuse_unk":false})");
  // The chat markup around one user turn of Qwen3's format.
  constexpr std::size_t kMarkup = 69;
  // Not one byte could be encoded under this limit: only a refusal that needs no encoding passes it.
  const InjectedMemory injected(4096);
  const struct {
    const char* name;
    std::optional<std::string> tokenizer;
    std::size_t content;
    const char* message;  // its head; null: the message of an encoded prompt, with its count
  } cases[] = {
      // the rendered prompt's bytes are its ids, counted exactly
      {"one id a byte without a tokenizer", std::nullopt, 100000, nullptr},
      {"a byte past 64 times the longest token", bounded, 64 * 8 + 1 - kMarkup,
       "invalid param: prompt of at least 65 tokens exceeds context_length 64"},
      {"a large prompt", bounded, 100000 - kMarkup,
       "invalid param: prompt of at least 12500 tokens exceeds context_length 64"},
      // no proof: weighed, and refused by the limit
      {"64 times the longest token", bounded, 64 * 8 - kMarkup,
       "unsupported: the encoding of a text of 512 bytes need "},
  };
  for (const auto& c : cases) {
    const Model model = model_with_context(64, c.tokenizer ? std::optional(handle_of(*c.tokenizer)) : std::nullopt);
    const std::vector<ChatMessage> messages = {{"user", std::string(c.content, 'a')}};
    auto ids = encode_chat_prompt_weighed(model, messages);
    ASSERT_FALSE(ids) << c.name;
    const std::string message =
        c.message != nullptr ? c.message
                             : fmt::format("invalid param: prompt of {} tokens exceeds context_length 64",
                                           encode_chat_prompt(model, messages).size());
    EXPECT_TRUE(ids.error().text().starts_with(message)) << c.name << ": " << ids.error().text();
  }
}

TEST(PromptBytes, APromptItsBytesCannotProveTooLongIsEncodedAndCountedAsBefore) {
  const std::string model_json =
      R"({"type":"BPE","vocab":{"<unk>":0,"a":1,"b":2,"ab":3,"abcdefgh":4},"merges":["a b"],"unk_token":"<unk>","fuse_unk":false})";
  const struct {
    const char* name;
    std::string json;
    std::string content;
  } cases[] = {
      // 100 ids but 8 bytes an id could make 64 ids of its 512-odd bytes
      {"more ids than bytes over the longest token", tokenizer_json(model_json), std::string(100, 'b')},
      // composition may shrink any text, so its bytes prove nothing
      {"a tokenizer without a bound", tokenizer_json(model_json, "[]", R"({"type":"NFC"})"), std::string(600, 'b')},
  };
  for (const auto& c : cases) {
    Model model = model_with_context(64, handle_of(c.json));
    auto ids = encode_chat_prompt_weighed(model, {{"user", c.content}});
    ASSERT_TRUE(ids) << c.name << ": " << ids.error().text();
    EXPECT_EQ(*ids, encode_chat_prompt(model, {{"user", c.content}})) << c.name;
    auto result = generate(model, *ids, {.max_tokens = 1});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(),
              fmt::format("invalid param: prompt of {} tokens exceeds context_length 64", ids->size()))
        << c.name;
  }
}

// ---- The encoding weighed before it is made ----

TEST(EncodeNeed, ATextTheProcessCannotEncodeIsRefusedAndTheModelStaysUsable) {
  Model model = build_model(ModelSpec{});
  model.tokenizer = handle_of(tokenizer_json(
      R"({"type":"WordLevel","vocab":{"a":5,"b":7},"unk_token":null})", "[]", "null", R"({"type":"WhitespaceSplit"})"));
  const std::string text = repeated("a b ", 1 << 20);
  const std::uint64_t need = encode_need(model, text.size());
  ASSERT_GT(need, 64 * kMiB);
  {
    const InjectedMemory injected(64 * kMiB);
    const std::string head = fmt::format(
        "unsupported: the encoding of a text of {} bytes need {} MiB of memory, more than the 64 MiB of physical "
        "memory and swap the system has available",
        text.size(), (need + kMiB - 1) / kMiB);
    auto embedding = embed_text(model, text);
    ASSERT_FALSE(embedding);
    EXPECT_EQ(embedding.error().text(), head);
    auto ids = encode_chat_prompt_weighed(model, {{"user", text}});
    ASSERT_FALSE(ids);
    EXPECT_TRUE(ids.error().text().starts_with("unsupported: the encoding of a text of ")) << ids.error().text();
    // A short text still fits.
    EXPECT_TRUE(embed_text(model, "a b"));
    EXPECT_TRUE(encode_chat_prompt_weighed(model, {{"user", "a b"}}));
  }
  // Without a limit the same text is encoded as it always was.
  auto ids = encode_text_weighed(model, text);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, encode_text(model, text));
}

// What an encode weighs must hold what it really holds, on the texts that make real tokenizers
// hold the most (blanks, a compatibility character of eleven times its bytes, bytes of no token),
// and ordinary prose must be neither refused under an ordinary limit nor sent to bytes.
TEST(EncodeNeed, CoversWhatRealTokenizersHoldAndRefusesNoOrdinaryProse) {
  // Long enough that the steps' copies outweigh the constant the cache of words adds.
  constexpr std::size_t kProse = 1 << 20, kExtreme = 2 << 20;
  const struct {
    const char* tokenizer;
    std::string text;
    bool prose;
  } cases[] = {
      {"qwen3", prose_of(4 * kProse), true},
      {"llama3", prose_of(4 * kProse), true},
      {"mistral", prose_of(kProse), true},
      {"gemma3", prose_of(kProse), true},
      {"bert-base-uncased", prose_of(kProse), true},
      {"unigram-t5style", prose_of(kProse), true},
      {"qwen3", repeated(" ", kExtreme), false},
      {"mistral", repeated(" ", kExtreme), false},
      {"mistral", repeated("\xEE\x80\x80", kExtreme), false},  // a private-use character: three byte tokens
      {"unigram-t5style", repeated("\xEF\xB7\xBA", kExtreme), false},
      {"gemma3", repeated("\xF0\x9F\xA7\xBF", kExtreme), false},
      {"bytelevel-gpt2style", repeated("\xE4\xB8\x80\xF0\x9F\x98\x80", kExtreme), false},
  };
  const InjectedMemory ordinary(4 * kGiB);
  std::map<std::string, Model> models;  // one load a tokenizer
  for (const auto& c : cases) {
    if (!models.contains(c.tokenizer)) {
      std::optional<TokenizerHandle> handle = reference_tokenizer(c.tokenizer);
      if (!handle) GTEST_SKIP() << "reference data not found at " << reference_dir() << " (set VEMO_REFERENCE_DIR)";
      models[c.tokenizer] = build_model(ModelSpec{});
      models[c.tokenizer].tokenizer = std::move(*handle);
    }
    Model& model = models[c.tokenizer];
    const std::uint64_t need = encode_need(model, c.text.size());
    Result<std::vector<std::uint32_t>> ids = std::vector<std::uint32_t>{};
    const std::uint64_t held = peak_growth([&] { ids = encode_text_weighed(model, c.text); });
    ASSERT_TRUE(ids) << c.tokenizer << ": " << ids.error().text();
    EXPECT_LE(held, need) << c.tokenizer << " on " << c.text.substr(0, 8);
    std::printf("%-20s %-8s %7.1f MiB held, %7.1f MiB weighed\n", c.tokenizer, c.prose ? "prose" : "extreme",
                double(held) / kMiB, double(need) / kMiB);
    if (c.prose) {
      auto direct = tokenize(*model.tokenizer, c.text);
      ASSERT_TRUE(direct) << c.tokenizer;
      EXPECT_EQ(*ids, *direct) << c.tokenizer;
    }
  }
}

// ---- The reply loop's early stop ----

// Ids 3 and 4 (the only ones the model picks) are tokens of 16 KiB: past eight bytes of token
// text for each of the 1,000 bytes the call can return with the first of them, but not past 64.
TEST(ReplyLoop, TokensPastWhatTheCallCanReturnStopTheReplyBeforeItsTextIsBuilt) {
  const std::string big_x(16384, 'x'), big_y(16384, 'y');
  const std::string tokenizer = tokenizer_json(R"({"type":"WordLevel","vocab":{"[UNK]":0,")" + big_x + R"(":3,")" +
                                               big_y + R"(":4},"unk_token":"[UNK]"})");
  const std::vector<std::uint32_t> prompt = {1, 2};
  Model model = model_picking_3_or_4();
  model.tokenizer = handle_of(tokenizer);
  auto result = generate(model, prompt, {.max_tokens = 64, .max_reply_bytes = 1000});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "invalid param: reply text would pass 1000 bytes, the most this call can return");
  // The loop stopped at its first token, with no pass after the prompt's.
  EXPECT_EQ(model.decode_state->position, prompt.size());

  // A call that can take the reply gets all of it.
  auto control = generate(model, prompt, {.max_tokens = 64, .max_reply_bytes = 2 * kMiB});
  ASSERT_TRUE(control) << control.error().text();
  EXPECT_EQ(control->tokens.size(), 64u);
  EXPECT_EQ(model.decode_state->position, prompt.size() + 63);
}

}  // namespace
}  // namespace vemo
