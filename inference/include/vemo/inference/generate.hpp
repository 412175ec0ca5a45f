#pragma once

// The generation loop: a fresh decode state, the prompt through the layers (all positions at
// once when every layer allows it), then greedy picks until a stop id or the token limit.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vemo/inference/model.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

struct GenerateOptions {
  std::uint64_t max_tokens = 16;  // accepted tokens at most; > 0
  float temperature = 0.0f;       // carried, never read: decoding is greedy
  // The longest reply text the caller can take; a reply that would pass it fails instead of
  // being built.
  std::size_t max_reply_bytes = std::numeric_limits<std::size_t>::max();
};

struct GenerationResult {
  std::vector<std::uint32_t> tokens;  // accepted ids; a stop id that ended the loop is not among them
  std::string text;                   // decode_reply of tokens
};

// Needs the model to itself for the whole run; rewrites its decode state and timings.
Result<GenerationResult> generate(Model& model, std::span<const std::uint32_t> prompt, const GenerateOptions& options);

// The whole prompt in one pass over the model's fresh decode state (taken out and put back,
// also on failure); the logits of the last prompt position.
Result<std::vector<float>> prefill_batched(Model& model, std::span<const std::uint32_t> prompt);

// prefill_batched writing the logits into `logits`.
Status prefill_batched_into(Model& model, std::span<const std::uint32_t> prompt, std::vector<float>& logits);

// Batching needs more than one id and only attention layers with dense feed-forward blocks.
bool prefill_batch_allowed(const Model& model, std::size_t prompt_len);

// The index of the first strictly greatest value; NaN never wins; 0 when nothing beats -inf.
std::uint32_t pick_greedy(std::span<const float> logits);

}  // namespace vemo
