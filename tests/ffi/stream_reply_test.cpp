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
    const std::string dir = scratch.sub("qwen3-0.6b");
    tools::BundleWriter writer = tiny::attention_model(1);
    writer.model_config().context_length = 512;
    writer.raw_f32("model.norm.weight", {8}, std::vector<float>(8, 0.0f));
    ASSERT_TRUE(writer.write(dir).has_value());
    std::ofstream(std::filesystem::path(dir) / "tokenizer.json") << tokenizer_json(c.word);
    vemo_model_t handle = vemo_model_init(dir.c_str());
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

}  // namespace
}  // namespace vemo
