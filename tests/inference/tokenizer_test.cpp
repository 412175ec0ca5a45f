#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vemo/inference/model.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/tokenizer.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;

// A word-level tokenizer: blanks split words, `prepend` is put before the whole text.
std::string word_level_json(const std::string& vocab, const std::string& added, const std::string& prepend = "") {
  const std::string normalizer =
      prepend.empty() ? "null" : R"({"type":"Prepend","prepend":")" + prepend + R"("})";
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)" + added +
         R"(],"normalizer":)" + normalizer +
         R"(,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,)"
         R"("model":{"type":"WordLevel","vocab":{)" + vocab + R"(},"unk_token":"[UNK]"}})";
}

std::string added(int id, const std::string& content, bool special = true) {
  return R"({"id":)" + std::to_string(id) + R"(,"content":")" + content +
         R"(","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":)" +
         (special ? "true" : "false") + "}";
}

class BundleFolder {
 public:
  BundleFolder() {
    path_ = fs::temp_directory_path() / ("vemo-tokenizer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path_);
  }
  ~BundleFolder() { fs::remove_all(path_); }
  void write_tokenizer(const std::string& text) const { std::ofstream(path_ / "tokenizer.json") << text; }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TokenizerHandle handle_of(const std::string& json) {
  auto tokenizer = subword::Tokenizer::from_json(json);
  EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
  auto handle = collect_stop_ids(std::move(*tokenizer));
  EXPECT_TRUE(handle.has_value()) << handle.error().text();
  if (!handle) std::abort();
  return std::move(*handle);
}

TEST(LoadTokenizer, AbsentFileOrFolderMeansNoTokenizer) {
  BundleFolder bundle;
  auto none = load_tokenizer(bundle.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  fs::create_directory(fs::path(bundle.path()) / "tokenizer.json");
  auto folder = load_tokenizer(bundle.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->has_value());
}

TEST(LoadTokenizer, UnreadableFileFailsWithItsPath) {
  BundleFolder bundle;
  bundle.write_tokenizer("{not json");
  auto loaded = load_tokenizer(bundle.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ErrorKind::Format);
  const std::string prefix = "tokenizer.json load failed (" + bundle.path() + "/tokenizer.json): ";
  EXPECT_EQ(loaded.error().message.substr(0, prefix.size()), prefix) << loaded.error().message;
}

TEST(LoadTokenizer, ValidFileCollectsStopIds) {
  BundleFolder bundle;
  bundle.write_tokenizer(word_level_json(R"("[UNK]":0,"hi":1,"<eos>":2)", added(3, "<|im_end|>")));
  auto loaded = load_tokenizer(bundle.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  // "<|endoftext|>" encodes to the single unknown id 0, so it counts as well.
  EXPECT_EQ((*loaded)->stop_ids, (std::vector<std::uint32_t>{3, 0, 2}));
}

// Forty Replace steps, each doubling every `from`.
std::string doubling_steps(const std::string& from) {
  std::string steps;
  for (int i = 0; i < 40; ++i) {
    steps += std::string(i ? "," : "") + R"({"type":"Replace","pattern":{"String":")" + from + R"("},"content":")" +
             from + from + R"("})";
  }
  return steps;
}

std::string doubling_tokenizer_json(const std::string& normalized, const std::string& decoded) {
  return R"({"normalizer":{"type":"Sequence","normalizers":[)" + doubling_steps(normalized) +
         R"(]},"decoder":{"type":"Sequence","decoders":[)" + doubling_steps(decoded) +
         R"(]},"pre_tokenizer":{"type":"WhitespaceSplit"},)"
         R"("model":{"type":"WordLevel","vocab":{"[UNK]":0,"<eos>":1},"unk_token":"[UNK]"}})";
}

TEST(LoadTokenizer, StopMarkersGrownPastTheBoundRefuseTheFile) {
  // Once this file held the load for minutes, doubling "<" forty times, and then took all memory.
  BundleFolder bundle;
  bundle.write_tokenizer(doubling_tokenizer_json("<", "<"));
  auto loaded = load_tokenizer(bundle.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ErrorKind::Format);
  EXPECT_EQ(loaded.error().message, "tokenizer.json load failed (" + bundle.path() +
                                        "/tokenizer.json): stop marker \"<|im_end|>\" cannot be encoded: Replace "
                                        "normalizer would grow a 10-byte text past the bound of 1664 bytes");
}

TEST(LoadTokenizer, MarkersTheModelCannotEncodeAreStillSkipped) {
  // Without an unknown id, every marker but "<eos>" fails to encode; the file loads all the same.
  BundleFolder bundle;
  bundle.write_tokenizer(R"({"model":{"type":"Unigram","unk_id":null,"vocab":[["<eos>",0.0],["a",-1.0]]}})");
  auto loaded = load_tokenizer(bundle.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->stop_ids, (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(tokenize(**loaded, "</s>").has_value());
}

TEST(Tokenize, TextGrownPastTheBoundFailsAndThePromptFallsBackToBytes) {
  // No marker holds a "z": the file loads (the markers are unknown words but "<eos>"), and only
  // texts with a "z" meet the bound.
  const auto handle = handle_of(doubling_tokenizer_json("z", "e"));
  EXPECT_EQ(handle.stop_ids, (std::vector<std::uint32_t>{0, 1}));
  auto ids = tokenize(handle, "<eos> a");
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 0}));
  auto failed = tokenize(handle, "zz");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::InvalidParam);
  EXPECT_EQ(failed.error().message,
            "tokenizer encode failed: Replace normalizer would grow a 2-byte text past the bound of 1152 bytes");

  Model model;
  model.config.vocab_size = 1000;
  model.tokenizer = handle;
  EXPECT_EQ(encode_text(model, "zz"), (std::vector<std::uint32_t>{122, 122}));

  // Decoding "<eos>" would double its "e" forty times: the ids are rendered instead.
  EXPECT_EQ(detokenize(handle, std::vector<std::uint32_t>{1}, false), "<1>");
}

TEST(CollectStopIds, LookupThenEncodingPerMarkerEachIdOnce) {
  // "<|im_end|>" is an added token: lookup and encoding both give 3, kept once. "x<eos>" is
  // what "<eos>" encodes to after the prepend, though the lookup of "<eos>" finds nothing.
  // "<|endoftext|>" encodes to the single unknown id 0. "</s>" in the model vocabulary is
  // found by lookup (its encoding, "x</s>", is unknown again).
  const auto handle =
      handle_of(word_level_json(R"("[UNK]":0,"x<eos>":1,"</s>":2)", added(3, "<|im_end|>"), "x"));
  EXPECT_EQ(handle.stop_ids, (std::vector<std::uint32_t>{3, 0, 2, 1}));
}

TEST(CollectStopIds, NoMarkersGiveNoStopIds) {
  const auto handle = handle_of(word_level_json(R"("[UNK]":0,"a":1)", "", "x y"));
  // Every marker encodes to two ids ("x" and "y<marker>") and none is in the vocabulary.
  EXPECT_TRUE(handle.stop_ids.empty());
  for (std::uint32_t id : {0u, 1u, 2u}) EXPECT_FALSE(is_stop_token(handle.stop_ids, id));
}

TEST(ChatTemplateKey, SpecialTokensDecide) {
  const struct {
    std::string added_tokens;
    std::optional<std::string_view> key;
  } cases[] = {
      {added(10, "<|im_start|>") + "," + added(11, "<start_of_turn>"), "chatml"},
      {added(10, "<|im_start|>") + "," + added(11, "<think>", false), "qwen/qwen3-0.6b"},
      {added(10, "<|turn>") + "," + added(11, "<start_of_turn>"), "gemma/gemma-4-e2b-it"},
      {added(10, "<start_of_turn>") + "," + added(11, "<|eot_id|>"), "gemma/gemma-3-1b-it"},
      {added(10, "<|eot_id|>"), "llama"},
      {added(10, "<bos>"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto handle = handle_of(word_level_json(R"("[UNK]":0)", c.added_tokens));
    EXPECT_EQ(chat_template_key(handle), c.key) << c.added_tokens;
  }
}

TEST(Tokenize, EncodesWithoutSpecialTokensAndDecodesBack) {
  const auto handle = handle_of(word_level_json(R"("[UNK]":0,"hi":1,"there":2)", added(3, "<|im_end|>")));
  auto ids = tokenize(handle, "hi there<|im_end|>");
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(detokenize(handle, std::vector<std::uint32_t>{}, false), "");

  // Text the library refuses (not UTF-8) fails with its reason inside the wrapper's message.
  auto refused = tokenize(handle, "hi \xff");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidParam);
  EXPECT_TRUE(refused.error().message.starts_with("tokenizer encode failed: ")) << refused.error().message;
  EXPECT_GT(refused.error().message.size(), std::string_view("tokenizer encode failed: ").size());
}

TEST(FormatTokenIds, AppendsEachIdInAngleBrackets) {
  std::string text = "x";
  format_token_ids(std::vector<std::uint32_t>{5, 9}, text);
  EXPECT_EQ(text, "x<5><9>");
}

TEST(ByteFallbackIds, ByteModuloDivisor) {
  const struct {
    std::string bytes;
    std::uint32_t divisor;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"AB", 256, {65, 66}}, {"AB", 10, {5, 6}}, {"AB", 1, {0, 0}},
      {"AB", 0, {0, 0}},     {"", 7, {}},        {"\xC3\xA9", 1000, {195, 169}},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_fallback_ids(c.bytes, c.divisor), c.ids) << c.bytes << " % " << c.divisor;
}

}  // namespace
}  // namespace vemo
