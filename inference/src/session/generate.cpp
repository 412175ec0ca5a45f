#include "vemo/inference/generate.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/profile.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/tokenizer.hpp"

namespace vemo {
namespace {

bool is_stop(const Model& model, std::uint32_t id) {
  if (!model.tokenizer) return id == 0;
  return is_stop_token(model.tokenizer->stop_ids, id);
}

// Every prompt id through the layers; the logits of the last.
Result<std::vector<float>> prompt_pass(Model& model, std::span<const std::uint32_t> prompt) {
  if (prefill_batch_allowed(model, prompt.size())) return prefill_batched(model, prompt);
  Result<std::vector<float>> logits = std::vector<float>{};
  for (const std::uint32_t id : prompt) {
    logits = decode_step(model, id);
    if (!logits) return logits;
  }
  return logits;
}

// A declared context of 0 is read as undeclared: then only max_tokens bounds the reply.
bool context_full(const Model& model) {
  const std::uint64_t context = model.config.context_length;
  return context != 0 && model.decode_state && model.decode_state->position >= context;
}

Result<GenerationResult> run_generation(Model& model, std::span<const std::uint32_t> prompt,
                                        std::uint64_t max_tokens) {
  model.decode_state = new_decode_state(model.config, model.weights.layers);
  model.timings.set(GenerationTimings{});
  const auto prefill_start = std::chrono::steady_clock::now();
  Result<std::vector<float>> logits = prompt_pass(model, prompt);
  if (!logits) return fail(std::move(logits.error()));
  if (model.profile) {
    const double ms = elapsed_ms(prefill_start);
    model.timings.update([&](GenerationTimings& t) { t.prefill_ms = ms; });
  }
  const auto decode_start = std::chrono::steady_clock::now();
  GenerationResult result;
  while (true) {
    const std::uint32_t id = pick_greedy(*logits);
    if (is_stop(model, id)) break;
    result.tokens.push_back(id);
    if (result.tokens.size() == max_tokens) break;
    // The next pass would run at a position past the model's context: the reply ends here.
    if (context_full(model)) break;
    logits = decode_step(model, id);
    if (!logits) return fail(std::move(logits.error()));
  }
  if (model.profile) {
    const double ms = elapsed_ms(decode_start);
    model.timings.update([&](GenerationTimings& t) { t.decode_ms = ms; });
  }
  result.text = decode_reply(model, result.tokens);
  return result;
}

}  // namespace

Result<GenerationResult> generate(Model& model, std::span<const std::uint32_t> prompt, const GenerateOptions& options) {
  if (options.max_tokens == 0) return fail(ErrorKind::InvalidParam, "max_tokens must be > 0");
  static constexpr std::uint32_t EMPTY_PROMPT[] = {1};
  if (prompt.empty()) prompt = EMPTY_PROMPT;
  const std::uint64_t context = model.config.context_length;
  if (context != 0 && prompt.size() > context) {
    return fail(ErrorKind::InvalidParam, "prompt of {} tokens exceeds context_length {}", prompt.size(), context);
  }
  Result<GenerationResult> result = run_generation(model, prompt, options.max_tokens);
  if (model.profile_report) model.profile_report->generation = model.timings.get();
  return result;
}

Result<std::vector<float>> prefill_batched(Model& model, std::span<const std::uint32_t> prompt) {
  std::optional<DecodeState> state = std::exchange(model.decode_state, std::nullopt);
  if (!state) return fail(ErrorKind::InvalidParam, "decode state missing; call generate/prefill first");
  Result<std::vector<float>> logits = forward_positions(model, *state, prompt);
  model.decode_state = std::move(state);
  return logits;
}

bool prefill_batch_allowed(const Model& model, std::size_t prompt_len) {
  if (prompt_len < 2) return false;
  for (const LayerWeights& layer : model.weights.layers) {
    if (!std::holds_alternative<Attention>(layer.mixer) || !std::holds_alternative<Dense>(layer.ffn)) return false;
  }
  return true;
}

std::uint32_t pick_greedy(std::span<const float> logits) {
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t best_index = 0;
  for (std::size_t j = 0; j < logits.size(); ++j) {
    if (logits[j] > best) {
      best = logits[j];
      best_index = static_cast<std::uint32_t>(j);
    }
  }
  return best_index;
}

}  // namespace vemo
