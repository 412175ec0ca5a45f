// Generation rules at the edges of the token loop and the text around it: a stop id picked at
// the token limit, the template key when the model has a tokenizer, and the special tokens of
// a decoded reply.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/tokenizer.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::model_picking_3_or_4;
using runtime_test::ModelSpec;

// A word-level tokenizer with the given vocabulary and added tokens. Without "[UNK]" in the
// vocabulary any other word fails to encode, so a prompt falls back to its bytes.
TokenizerHandle word_level(const std::string& vocab, const std::string& added_tokens,
                           std::vector<std::uint32_t> stop_ids = {}) {
  auto tokenizer = subword::Tokenizer::from_json(
      R"({"version":"1.0","added_tokens":[)" + added_tokens +
      R"(],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,)"
      R"("model":{"type":"WordLevel","vocab":{)" + vocab + R"(},"unk_token":"[UNK]"}})");
  EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
  return TokenizerHandle{std::make_shared<const subword::Tokenizer>(std::move(*tokenizer)), std::move(stop_ids)};
}

std::string special(int id, const std::string& content) {
  return R"({"id":)" + std::to_string(id) + R"(,"content":")" + content +
         R"(","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true})";
}

TEST(Generate, StopIdPickedAtTheTokenLimitIsNotKept) {
  // All logits 0: the pick is id 0, the stop id of a model without a tokenizer.
  Model zero_head = build_model(ModelSpec{});
  zero_head.weights.lm_head.data = std::make_shared<const SharedArray<float>>(40 * 16, 0.0f);
  auto stopped = generate(zero_head, std::vector<std::uint32_t>{5, 6}, {.max_tokens = 1});
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  EXPECT_TRUE(stopped->tokens.empty());
  EXPECT_EQ(stopped->text, "");

  // The same with a tokenizer whose stop ids are the only ids the head can pick.
  Model model = model_picking_3_or_4();
  model.tokenizer = word_level(R"("a":3,"b":4)", "", {3, 4});
  auto stopped_by_tokenizer = generate(model, std::vector<std::uint32_t>{5}, {.max_tokens = 1});
  ASSERT_TRUE(stopped_by_tokenizer.has_value()) << stopped_by_tokenizer.error().text();
  EXPECT_TRUE(stopped_by_tokenizer->tokens.empty());
  EXPECT_EQ(stopped_by_tokenizer->text, "");
}

TEST(EncodeChatPrompt, TemplateKeyWithATokenizer) {
  const std::string gemma4 = "<bos><|turn>user\nHi<turn|>\n<|turn>model\n";
  const std::string gemma = "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n";
  const std::string llama =
      "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n";
  const std::string chatml = "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
  const std::string chatml_think = chatml + "<think>\n\n</think>\n\n";
  const struct {
    std::string_view family;
    std::string added_tokens;
    std::string prompt;
  } cases[] = {
      // Gemma 4 keeps its own format whatever the tokenizer holds.
      {"gemma/gemma-4-e2b-it", special(10, "<|im_start|>"), gemma4},
      {"gemma/gemma-4-e4b-it", special(10, "<start_of_turn>") + "," + special(11, "<|eot_id|>"), gemma4},
      // Any other family takes the tokenizer's key.
      {"qwen/qwen3-0.6b", special(10, "<start_of_turn>"), gemma},
      {"gemma/gemma-3-1b-it", special(10, "<|eot_id|>"), llama},
      {"qwen/qwen3-0.6b", special(10, "<|im_start|>"), chatml},
      {"lfm/lfm2-350m", special(10, "<|im_start|>") + "," + special(11, "<think>"), chatml_think},
      {"gemma/gemma-3n-e2b-it", special(10, "<|turn>"), gemma4},
      // A tokenizer that gives no key leaves the family's.
      {"gemma/gemma-3-1b-it", special(10, "<bos>"), gemma},
      {"qwen/qwen3-0.6b", "", chatml_think},
  };
  for (const auto& c : cases) {
    Model model;
    model.family = c.family;
    model.config.vocab_size = 256;
    model.tokenizer = word_level(R"("Hi":1)", c.added_tokens);
    const std::vector<std::uint32_t> bytes(c.prompt.begin(), c.prompt.end());
    EXPECT_EQ(encode_chat_prompt(model, {{"user", "Hi"}}), bytes) << c.family << " with " << c.added_tokens;
  }
}

TEST(DecodeReply, SpecialTokensStayInTheText) {
  Model model;
  // Added tokens take the ids after the vocabulary.
  model.tokenizer = word_level(R"("a":0,"b":1)", special(2, "<end_of_turn>") + "," + special(3, "<eos>"));
  EXPECT_EQ(decode_reply(model, std::vector<std::uint32_t>{0, 2, 1, 3}), "a <end_of_turn> b <eos>");
}

}  // namespace
}  // namespace vemo
