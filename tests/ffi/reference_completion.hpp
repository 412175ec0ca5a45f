#pragma once

// What a completion on a model without a tokenizer must write, worked out apart from the
// prompt encoder and the generation loop: the prompt text as written out by the caller, one id
// per byte modulo the vocabulary, the reply picked greedily from the plain-loop reference of
// the forward pass, each id in angle brackets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime_fixture.hpp"
#include "vemo/inference/model.hpp"

namespace vemo::ffi_test {

// The Qwen3 chat prompt of one user message (ChatML with an empty thinking block).
inline std::string qwen3_prompt(std::string_view user_text) {
  return fmt::format("<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n", user_text);
}

// The same prompt of an empty conversation.
inline std::string qwen3_empty_prompt() { return "<|im_start|>assistant\n<think>\n\n</think>\n\n"; }

struct ReferenceReply {
  std::vector<std::uint32_t> ids;
  std::string text;  // "<id>" per id
  std::string json;  // the whole result object as the library writes it
};

// The reply that `reference`, a fresh reference of `model`, picks; it keeps the caches it built.
inline ReferenceReply reference_reply(runtime_test::Reference& reference, const Model& model,
                                      std::string_view prompt_text, std::size_t max_tokens) {
  std::vector<std::uint32_t> prompt;
  for (const unsigned char byte : prompt_text) prompt.push_back(static_cast<std::uint32_t>(byte % model.config.vocab_size));
  ReferenceReply reply;
  reply.ids = runtime_test::reference_greedy(reference, prompt, max_tokens);
  for (const std::uint32_t id : reply.ids) reply.text += fmt::format("<{}>", id);
  reply.json = fmt::format(
      R"({{"cloud_handoff":false,"error":null,"function_calls":[],"response":"{}","segments":[],"success":true,)"
      R"("total_tokens":{}}})",
      reply.text, reply.ids.size());
  return reply;
}

inline ReferenceReply reference_reply(const Model& model, std::string_view prompt_text, std::size_t max_tokens) {
  runtime_test::Reference reference(model);
  return reference_reply(reference, model, prompt_text, max_tokens);
}

}  // namespace vemo::ffi_test
