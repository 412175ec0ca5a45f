#include "vemo/inference/generation_memory.hpp"

#include <algorithm>
#include <variant>

#include "pass.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/kernel/shape.hpp"

namespace vemo {
namespace {

using shape::saturating_add;
using shape::saturating_mul;

std::uint64_t floats(std::uint64_t count) { return saturating_mul(count, sizeof(float)); }

std::uint64_t window(std::uint64_t kernel) { return kernel == 0 ? 0 : kernel - 1; }

// The convolution window and the recurrent matrices of a layer, as new_decode_state makes them.
struct StateValues {
  std::uint64_t hidden;

  std::uint64_t operator()(const Attention&) const { return 0; }
  std::uint64_t operator()(const ShortConv& conv) const { return saturating_mul(window(conv.conv_kernel), hidden); }
  std::uint64_t operator()(const GatedDeltaNet& delta) const {
    const std::uint64_t channels =
        saturating_add(saturating_mul(2, saturating_mul(delta.num_k_heads, delta.head_k_dim)),
                       saturating_mul(delta.num_v_heads, delta.head_v_dim));
    const std::uint64_t memory =
        saturating_mul(delta.num_v_heads, saturating_mul(delta.head_k_dim, delta.head_v_dim));
    return saturating_add(saturating_mul(channels, window(delta.conv_kernel)), memory);
  }
};

// Values per position the widest layer's buffers take in the prompt pass: the attention rows,
// the rotary angles of up to three tables, the feed-forward gate and up rows, and one product
// in flight beside them.
std::uint64_t layer_row_values(const Model& model) {
  const std::uint64_t hidden = model.config.hidden_size;
  std::uint64_t widest = 0;
  for (const LayerWeights& layer : model.weights.layers) {
    std::uint64_t values = 0, product = hidden;
    if (const auto* attn = std::get_if<Attention>(&layer.mixer)) {
      if (const auto rows = attention_rows(model, *attn)) {
        const std::uint64_t queries = rows->q_out + (attn->gated_query ? 2 * rows->q_dim : 0) + rows->q_dim;
        values = saturating_add(queries, saturating_mul(3, rows->head_dim));
        product = std::max({product, rows->q_out, rows->kv_width});
      }
    }
    if (const auto* dense = std::get_if<Dense>(&layer.ffn); dense != nullptr && hidden != 0) {
      const std::uint64_t intermediate = weight_values(dense->gate).size() / hidden;
      values = saturating_add(values, saturating_mul(2, intermediate));
      product = std::max(product, intermediate);
    }
    widest = std::max(widest, saturating_add(values, product));
  }
  return widest;
}

// Values per position of the whole-model buffers: the residual stream, the normalised input and
// the layer output; the AltUp streams, their predictions and Laurel; the per-layer inputs.
std::uint64_t model_row_values(const Model& model) {
  const std::uint64_t hidden = model.config.hidden_size;
  std::uint64_t values = saturating_mul(3, hidden);
  if (!model.weights.altup_projections.empty()) values = saturating_add(values, saturating_mul(10, hidden));
  if (model.weights.ple) {
    const std::uint64_t packed = saturating_mul(model.weights.ple->ple_dim, model.weights.layers.size());
    values = saturating_add(values, saturating_mul(3, packed));
  }
  return values;
}

template <class T, class A>
std::uint64_t capacity_bytes(const std::vector<T, A>& values) {
  return saturating_mul(values.capacity(), sizeof(T));
}

template <class A>
void add_buffer(ReusableState& held, const std::vector<float, A>& buffer) {
  const std::uint64_t bytes = capacity_bytes(buffer);
  held.bytes = saturating_add(held.bytes, bytes);
  held.touched = saturating_add(held.touched, floats(buffer.size()));
  held.largest = std::max(held.largest, bytes);
}

}  // namespace

std::uint64_t cache_room(const ModelConfig& config, std::uint64_t prompt_len, std::uint64_t max_tokens) {
  std::uint64_t room = saturating_add(prompt_len, std::min(max_tokens, REPLY_ROOM));
  if (config.context_length >= prompt_len && config.context_length != 0) room = std::min(room, config.context_length);
  return room;
}

std::vector<std::uint64_t> cache_widths(const Model& model) {
  std::vector<std::uint64_t> widths(model.weights.layers.size(), 0);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const auto* attn = std::get_if<Attention>(&model.weights.layers[i].mixer);
    if (attn == nullptr || !attn->k_proj || !attn->v_proj) continue;
    if (const auto rows = attention_rows(model, *attn)) widths[i] = rows->kv_width;
  }
  return widths;
}

std::uint64_t generation_need(const Model& model, std::span<const std::uint64_t> widths, std::uint64_t prompt_len,
                              std::uint64_t room, std::uint64_t reply_tokens) {
  std::uint64_t total = 0;
  // Keys and values of every producing layer.
  for (const std::uint64_t width : widths) total = saturating_add(total, floats(saturating_mul(2, saturating_mul(width, room))));
  // Convolution windows and recurrent matrices.
  for (const LayerWeights& layer : model.weights.layers) {
    total = saturating_add(total, floats(std::visit(StateValues{model.config.hidden_size}, layer.mixer)));
  }
  // The prompt pass's buffers, for every position at once when it is batched.
  const std::uint64_t rows = prefill_batch_allowed(model, prompt_len) ? prompt_len : 1;
  const std::uint64_t row_values = saturating_add(model_row_values(model), layer_row_values(model));
  total = saturating_add(total, floats(saturating_mul(rows, row_values)));
  // The logits and the reply's ids and text.
  const std::uint64_t hidden = model.config.hidden_size;
  const std::uint64_t vocab = hidden == 0 ? 0 : weight_values(model.weights.lm_head).size() / hidden;
  total = saturating_add(total, floats(saturating_add(vocab, hidden)));
  return saturating_add(total, saturating_mul(std::min(reply_tokens, REPLY_ROOM), 16));
}

ReusableState reusable_state(const DecodeState& state) {
  ReusableState held;
  const ActivationArena& arena = state.arena;
  for (const std::vector<float>* buffer : {&arena.x, &arena.h, &arena.out, &arena.q, &arena.queries, &arena.gates,
                                           &arena.attn, &arena.ffn_gate, &arena.ffn_up, &arena.last, &arena.ones,
                                           &arena.laurel, &arena.side}) {
    add_buffer(held, *buffer);
  }
  for (const auto* lists : {&arena.streams, &arena.predictions}) {
    for (const std::vector<float>& buffer : *lists) add_buffer(held, buffer);
  }
  for (const RopeTable& table : arena.rope.tables) {
    for (const std::vector<float>* buffer : {&table.cos, &table.sin, &table.inverses}) add_buffer(held, *buffer);
  }
  for (const auto* caches : {&state.key_cache, &state.value_cache}) {
    for (const CacheRows& cache : *caches) add_buffer(held, cache);
  }
  return held;
}

std::uint64_t state_bytes(const DecodeState& state) {
  std::uint64_t total = reusable_state(state).bytes;
  for (const auto* states : {&state.conv_state, &state.recurrent_state}) {
    for (const auto& values : *states) {
      if (values) total = saturating_add(total, capacity_bytes(*values));
    }
  }
  return total;
}

}  // namespace vemo
