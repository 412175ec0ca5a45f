// The stream callback and replies that a C text cannot carry: bundles with a tokenizer whose
// token 0 is the only pick (a final norm of zeros gives all-zero logits).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tiny_model.hpp"
#include "vemo_ffi.h"

namespace vemo {
namespace {

// Token 0 is `word`; "[UNK]" is missing, so no stop marker encodes to a single id and the
// prompt falls back to its bytes.
std::string tokenizer_json(const std::string& word) {
  return R"({"version":"1.0","added_tokens":[],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},)"
         R"("post_processor":null,"decoder":null,"model":{"type":"WordLevel","vocab":{")" +
         word + R"(":0,"Hi":1},"unk_token":"[UNK]"}})";
}

// A bundle in `scratch` whose every pick is token 0, `word`, loaded (null on failure).
vemo_model_t load_repeating(tools::ScratchDir& scratch, const std::string& word) {
  const std::string dir = scratch.sub("qwen3-0.6b");
  tools::BundleWriter writer = tiny::attention_model(1);
  writer.model_config().context_length = 512;
  writer.raw_f32("model.norm.weight", {8}, std::vector<float>(8, 0.0f));
  EXPECT_TRUE(writer.write(dir).has_value());
  std::ofstream(std::filesystem::path(dir) / "tokenizer.json") << tokenizer_json(word);
  return vemo_model_init(dir.c_str());
}

struct Seen {
  int calls = 0;
  std::string text;
};

void on_text(const char* text, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->text = text;
}

TEST(CompleteStream, ReplyHoldingANulByteSkipsTheCallback) {
  const struct {
    std::string word;  // token 0 as JSON text
    int calls;
    std::string response;  // as JSON text
  } cases[] = {
      {"\\u0000", 0, R"("\u0000 \u0000 \u0000")"},
      {"a\\u0000b", 0, R"("a\u0000b a\u0000b a\u0000b")"},
      {"ok", 1, R"("ok ok ok")"},
  };
  for (const auto& c : cases) {
    tools::ScratchDir scratch;
    vemo_model_t handle = load_repeating(scratch, c.word);
    ASSERT_NE(handle, nullptr) << vemo_last_error();

    Seen seen;
    char out[512];
    ASSERT_EQ(vemo_complete_stream(handle, R"([{"content":"Hi"}])", R"({"max_tokens":3})", nullptr, out, sizeof out,
                                   on_text, &seen),
              0)
        << vemo_last_error();
    EXPECT_EQ(seen.calls, c.calls) << c.word;
    if (c.calls == 1) {
      EXPECT_EQ(seen.text, "ok ok ok");
    }
    EXPECT_EQ(std::string(out), R"({"cloud_handoff":false,"error":null,"function_calls":[],"response":)" +
                                    c.response + R"(,"segments":[],"success":true,"total_tokens":3})")
        << c.word;
    vemo_model_destroy(handle);
  }
}

// A long vocabulary token that greedy decoding repeats once took gigabytes before the
// buffer was looked at. A reply that passes both the buffer and the size every call may make
// (8 MiB, so that a small buffer still learns the size it needs) now fails before it is made,
// and on_text does not see it.
TEST(CompleteStream, AReplyPastWhatTheCallCanHoldFailsBeforeItIsMade) {
  const struct {
    std::size_t word_bytes;
    const char* options;
    std::size_t capacity;
    std::string message;
  } cases[] = {
      // Tokens of 64 KiB (the longest a tokenizer.json may hold) pass eight times the allowance
      // after 1,024 of them; 2,000 are asked for.
      {std::size_t{1} << 16, R"({"max_tokens":2000})", 512,
       "invalid param: reply text would pass 8388608 bytes, the most this call can return"},
      // 300 tokens of 64 KiB and their blanks: 19.7 MB, past a buffer of 16 MiB.
      {std::size_t{1} << 16, R"({"max_tokens":300})", (std::size_t{16} << 20) + 1,
       "invalid param: reply text would pass 16777216 bytes, the most this call can return"},
  };
  for (const auto& c : cases) {
    tools::ScratchDir scratch;
    vemo_model_t handle = load_repeating(scratch, std::string(c.word_bytes, 'x'));
    ASSERT_NE(handle, nullptr) << vemo_last_error();

    Seen seen;
    std::vector<char> out(c.capacity, 'z');
    EXPECT_EQ(vemo_complete_stream(handle, R"([{"content":"Hi"}])", c.options, nullptr, out.data(), out.size(),
                                   on_text, &seen),
              -1);
    ASSERT_NE(vemo_last_error(), nullptr);
    EXPECT_EQ(std::string(vemo_last_error()), c.message);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(out[0], 'z');
    vemo_model_destroy(handle);
  }
}

}  // namespace
}  // namespace vemo
