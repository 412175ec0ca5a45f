#include "vemo/inference/generate.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/generation_memory.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/inference/profile.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/tokenizer.hpp"
#include "vemo/kernel/shape.hpp"
#include "../bundle/fresh.hpp"

namespace vemo {
namespace {

bool is_stop(const Model& model, std::uint32_t id) {
  if (!model.tokenizer) return id == 0;
  return is_stop_token(model.tokenizer->stop_ids, id);
}

// Every prompt id through the layers; the logits of the last.
Status prompt_pass(Model& model, std::span<const std::uint32_t> prompt, std::vector<float>& logits) {
  if (prefill_batch_allowed(model, prompt.size())) return prefill_batched_into(model, prompt, logits);
  for (const std::uint32_t id : prompt) {
    if (Status s = decode_step_into(model, id, logits); !s) return s;
  }
  return {};
}

// A fresh state that takes over the storage of the model's previous one: its caches emptied
// and its arena, so that a conversation run again through the prompt pass finds its memory
// mapped and sized already. Nothing of the old values is read.
DecodeState fresh_state(Model& model) {
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  std::optional<DecodeState> old = std::exchange(model.decode_state, std::nullopt);
  if (!old) return state;
  state.arena = std::move(old->arena);
  for (std::size_t i = 0; i < state.key_cache.size() && i < old->key_cache.size(); ++i) {
    state.key_cache[i] = std::move(old->key_cache[i]);
    state.key_cache[i].clear();
    state.value_cache[i] = std::move(old->value_cache[i]);
    state.value_cache[i].clear();
  }
  return state;
}

// Room in every producing layer's caches for `room` positions, so that the caches are not
// copied over as they grow, with the first `filled` of them (the prompt's) faulted in over the
// pool rather than page by page as one thread writes them. Sized only by the widths the pass
// accepts.
void reserve_caches(std::span<const std::uint64_t> widths, DecodeState& state, std::uint64_t room,
                    std::uint64_t filled = 0) {
  auto reserve = [&](CacheRows& cache, std::uint64_t width) {
    cache.reserve(room * width);
    fresh::touch_reserved(cache, std::min(room, filled) * width);
  };
  for (std::size_t i = 0; i < widths.size() && i < state.key_cache.size(); ++i) {
    if (widths[i] == 0) continue;
    reserve(state.key_cache[i], widths[i]);
    reserve(state.value_cache[i], widths[i]);
  }
}

// A generation that the process cannot hold fails before it allocates; the call holds what it
// weighed until it returns. The fresh state takes over what the model's current one holds, one
// buffer at a time: a buffer that grows is copied while its old storage is still held. A kept
// state larger than this call needs (and than a handle keeps at least) is given back first: a
// long prompt's memory is held only until a shorter one comes, while a prompt repeated finds
// its memory mapped already.
Result<sys::MemoryReservation> check_generation_memory(Model& model, std::span<const std::uint64_t> widths,
                                                       std::uint64_t prompt_len, std::uint64_t room,
                                                       std::uint64_t max_tokens) {
  std::uint64_t need = generation_need(model, widths, prompt_len, room, max_tokens);
  ReusableState held = model.decode_state ? reusable_state(*model.decode_state) : ReusableState{};
  if (held.bytes > std::max(need, model.kept_state_bytes)) {
    model.decode_state.reset();
    held = ReusableState{};
  }
  need = shape::saturating_add(need, held.largest);
  const std::uint64_t reused = std::min(held.bytes, need);
  const std::uint64_t touched = std::min(held.touched, reused);
  return reserve_memory_need(fmt::format("a prompt of {} tokens and room for {} reply tokens", prompt_len,
                                         room - std::min(room, prompt_len)),
                             need, touched, reused - touched);
}

// Bytes the state holds once its caches have `more` positions more, with the largest cache
// copied into its larger storage while the old one is still held.
std::uint64_t grown_state_bytes(const DecodeState& state, std::span<const std::uint64_t> widths, std::uint64_t held,
                                std::uint64_t more) {
  std::uint64_t added = 0, largest = 0;
  for (std::size_t i = 0; i < widths.size() && i < state.key_cache.size(); ++i) {
    added = shape::saturating_add(added, shape::saturating_mul(2 * sizeof(float) * more, widths[i]));
    largest = std::max<std::uint64_t>(largest, state.key_cache[i].capacity() * sizeof(float));
  }
  return shape::saturating_add(held, shape::saturating_add(added, largest));
}

// The caches grown for a reply that has filled them, once the process is known to have the
// memory: by half again, so that a long reply is not copied over every REPLY_ROOM tokens, or
// when that does not fit by REPLY_ROOM positions. The reply fails when neither fits. What the
// growth weighs joins the call's `reservation`, whose own memory the figures count already.
Status grow_caches(Model& model, std::span<const std::uint64_t> widths, std::uint64_t& room, std::uint64_t prompt_len,
                   std::uint64_t max_tokens, sys::MemoryReservation& reservation) {
  DecodeState& state = *model.decode_state;
  std::uint64_t last = shape::saturating_add(prompt_len, max_tokens);
  if (model.config.context_length != 0) last = std::min(last, model.config.context_length);
  const std::uint64_t left = std::max<std::uint64_t>(last - std::min(last, room), 1);
  const std::uint64_t held = state_bytes(state);
  std::uint64_t more = std::min(std::max(REPLY_ROOM, room / 2), left);
  // Each pool thread's scores over the cache grow with it, on whichever thread next takes a head.
  auto reserve = [&](std::string_view subject) {
    const std::uint64_t before = attention_score_bytes(model, prompt_len, room);
    const std::uint64_t after = attention_score_bytes(model, prompt_len, room + more);
    const std::uint64_t scores = after - std::min(before, after);
    return reserve_memory_need(subject, shape::saturating_add(grown_state_bytes(state, widths, held, more), scores),
                               held, 0, &reservation);
  };
  std::optional<sys::MemoryReservation> grown;
  if (more > REPLY_ROOM) {
    if (auto half = reserve(""); half) grown = std::move(*half);
    else more = std::min(REPLY_ROOM, left);
  }
  if (!grown) {
    auto least = reserve(fmt::format("the caches of a reply grown past {} tokens", room - std::min(room, prompt_len)));
    if (!least) return fail(std::move(least.error()));
    grown = std::move(*least);
  }
  reservation.absorb(std::move(*grown));
  room += more;
  reserve_caches(widths, state, room);
  return {};
}

// A reply's text is made of its tokens' texts, which real decoders shrink at most six times (a
// byte token such as "<0x41>" becomes one byte) and cleaning shortens only by markers and
// thinking. Tokens of more than this many bytes for each byte the caller can take make a reply
// past it, so the loop stops there rather than have the text built: a vocabulary token of a
// megabyte repeated a few thousand times would take gigabytes.
constexpr std::uint64_t kTokenBytesPerReplyByte = 8;

std::size_t token_bytes(const Model& model, std::uint32_t id) {
  if (!model.tokenizer) return fmt::formatted_size("<{}>", id);
  return token_text_size(*model.tokenizer, id);
}

Result<GenerationResult> reply_past(std::size_t max_reply_bytes) {
  return fail(ErrorKind::InvalidParam, "reply text would pass {} bytes, the most this call can return",
              max_reply_bytes);
}

// A declared context of 0 is read as undeclared: then only max_tokens bounds the reply.
bool context_full(const Model& model) {
  const std::uint64_t context = model.config.context_length;
  return context != 0 && model.decode_state && model.decode_state->position >= context;
}

Result<GenerationResult> run_generation(Model& model, std::span<const std::uint32_t> prompt,
                                        std::uint64_t max_tokens, std::size_t max_reply_bytes) {
  const std::vector<std::uint64_t> widths = cache_widths(model);
  std::uint64_t room = cache_room(model.config, prompt.size(), max_tokens);
  auto reservation = check_generation_memory(model, widths, prompt.size(), room, max_tokens);
  if (!reservation) return fail(std::move(reservation.error()));
  model.decode_state = fresh_state(model);
  reserve_caches(widths, *model.decode_state, room, prompt.size());
  model.timings.set(GenerationTimings{});
  const auto prefill_start = std::chrono::steady_clock::now();
  std::vector<float> logits;
  if (Status s = prompt_pass(model, prompt, logits); !s) return fail(std::move(s.error()));
  if (model.profile) {
    const double ms = elapsed_ms(prefill_start);
    model.timings.update([&](GenerationTimings& t) { t.prefill_ms = ms; });
  }
  const auto decode_start = std::chrono::steady_clock::now();
  GenerationResult result;
  std::uint64_t token_text_bytes = 0;
  while (true) {
    const std::uint32_t id = pick_greedy(logits);
    if (is_stop(model, id)) break;
    result.tokens.push_back(id);
    token_text_bytes += token_bytes(model, id);
    if (token_text_bytes / kTokenBytesPerReplyByte > max_reply_bytes) return reply_past(max_reply_bytes);
    if (result.tokens.size() == max_tokens) break;
    // The next pass would run at a position past the model's context: the reply ends here.
    if (context_full(model)) break;
    if (model.decode_state->position >= room) {
      if (Status s = grow_caches(model, widths, room, prompt.size(), max_tokens, *reservation); !s) {
        return fail(std::move(s.error()));
      }
    }
    if (Status s = decode_step_into(model, id, logits); !s) return fail(std::move(s.error()));
  }
  if (model.profile) {
    const double ms = elapsed_ms(decode_start);
    model.timings.update([&](GenerationTimings& t) { t.decode_ms = ms; });
  }
  // Decoding may build no more than the tokens' texts were allowed: cleaning can still shorten
  // what it builds to a reply that fits.
  std::optional<std::string> text =
      decode_reply(model, result.tokens, shape::saturating_mul(max_reply_bytes, kTokenBytesPerReplyByte));
  if (!text || text->size() > max_reply_bytes) return reply_past(max_reply_bytes);
  result.text = std::move(*text);
  return result;
}

}  // namespace

Result<GenerationResult> generate(Model& model, std::span<const std::uint32_t> prompt, const GenerateOptions& options) {
  if (options.max_tokens == 0) return fail(ErrorKind::InvalidParam, "max_tokens must be > 0");
  static constexpr std::uint32_t EMPTY_PROMPT[] = {1};
  if (prompt.empty()) prompt = EMPTY_PROMPT;
  const std::uint64_t context = model.config.context_length;
  if (context != 0 && prompt.size() > context) {
    return prompt_past_context(prompt.size(), context);
  }
  Result<GenerationResult> result = run_generation(model, prompt, options.max_tokens, options.max_reply_bytes);
  if (model.profile_report) model.profile_report->generation = model.timings.get();
  return result;
}

Result<std::vector<float>> prefill_batched(Model& model, std::span<const std::uint32_t> prompt) {
  std::vector<float> logits;
  if (Status s = prefill_batched_into(model, prompt, logits); !s) return fail(std::move(s.error()));
  return logits;
}

Status prefill_batched_into(Model& model, std::span<const std::uint32_t> prompt, std::vector<float>& logits) {
  return forward_lent_state_into(model, prompt, logits);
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
