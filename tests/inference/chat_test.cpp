/*
 * Checks render_chat_prompt, which picks a prompt template from the model key and maps message
 * roles onto it. Also checks clean_reply, which strips turn markers and thinking blocks from a
 * generated reply.
 */
#include <gtest/gtest.h>

#include "vemo/inference/chat.hpp"

namespace vemo {
namespace {

using Conversation = std::vector<ChatMessage>;

// Key matching ignores case, and a key naming both gemma and llama gets the Gemma form. An lfm2
// key gets the chatml form, and Qwen3 adds an empty think block. Gemma 3 folds a system message
// into a user turn behind a System: prefix, while Gemma 4 keeps a system turn. Roles other than
// system and the model's own become user turns.
TEST(RenderChatPrompt, FormatsByKey) {
  const Conversation system_user = {{"system", "Be brief."}, {"user", "Hi"}};
  const Conversation user = {{"user", "Hi"}};
  const struct {
    std::string key;
    Conversation messages;
    std::string prompt;
  } cases[] = {
      {"gemma/gemma-4-e2b-it", {}, "<bos><|turn>model\n"},
      {"chatml", {}, "<|im_start|>assistant\n"},
      {"gemma/gemma-3-1b-it", system_user,
       "<bos><start_of_turn>user\nSystem: Be brief.<end_of_turn>\n<start_of_turn>user\nHi<end_of_turn>\n"
       "<start_of_turn>model\n"},
      {"llama", user,
       "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"gemma/gemma-4-e2b-it", {{"system", "S"}, {"assistant", "A"}, {"tool", "T"}},
       "<bos><|turn>system\nS<turn|>\n<|turn>model\nA<turn|>\n<|turn>user\nT<turn|>\n<|turn>model\n"},
      {"Qwen/Qwen3-0.6B", user, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"chatml", {{"model", "M"}, {"System", "S"}, {"tool", "T"}},
       "<|im_start|>assistant\nM<|im_end|>\n<|im_start|>user\nS<|im_end|>\n<|im_start|>user\nT<|im_end|>\n"
       "<|im_start|>assistant\n"},
      // Only the exact role "system" gets the prefix; "System" is another user.
      {"gemma", {{"System", "S"}, {"model", "M"}},
       "<bos><start_of_turn>user\nS<end_of_turn>\n<start_of_turn>model\nM<end_of_turn>\n<start_of_turn>model\n"},
      {"gemma-llama", {}, "<bos><start_of_turn>model\n"},
      {"LLAMA-3", {{"system", "S"}},
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"lfm2/whatever", {}, "<|im_start|>assistant\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_chat_prompt(c.key, c.messages), c.prompt) << c.key;
}

// Text after the last closing think tag wins. When only whitespace follows that tag, the thinking
// itself is kept, and an opening tag with no close is just dropped. Marker removal repeats, so
// taking <turn|> out of the middle leaves a <|turn> that is removed next. Gemma 3 end markers are
// left as they are.
TEST(CleanReply, MarkersAndThinkingBlocks) {
  const struct {
    std::string raw, clean;
  } cases[] = {
      {"<think>plan</think>\n\nHello<|im_end|>", "Hello"},
      {"<think>plan</think>  ", "plan"},
      {"plan</think>", ""},
      {"<think>unfinished", "unfinished"},
      {"  Hi<turn|>", "Hi"},
      {"a</think>b</think>c", "c"},
      {"<|im_start|>x<|im_end|>y", "xy"},
      {"<|tu<turn|>rn>z", "z"},  // each pass works on the previous pass's result
      {"\xE3\x80\x80\xC2\xA0 ok\t\n", "ok"},  // ideographic space and no-break space trimmed
      {"keep<end_of_turn><eos>", "keep<end_of_turn><eos>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_reply(c.raw), c.clean) << c.raw;
}

}  // namespace
}  // namespace vemo
