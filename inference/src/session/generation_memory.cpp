#include "vemo/inference/generation_memory.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "pass.hpp"
#include "vemo/inference/altup.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/kernel/pool.hpp"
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

// Positions of key tiles the attention blocks score at a time, and the most scores a query
// block keeps (as the attention kernel sizes them).
constexpr std::uint64_t KEY_TILE = 64;
constexpr std::uint64_t BLOCK_SCORES = std::uint64_t{1} << 20;

// The widths the prompt pass sizes its buffers by, each the largest over the layers.
struct PassWidths {
  std::uint64_t q_out = 0;         // the query projection
  std::uint64_t gated = 0;         // queries and gates apart, each
  std::uint64_t q_dim = 0;         // attention output
  std::uint64_t intermediate = 0;  // feed-forward gate and up, each
  std::uint64_t rope = 0;          // rotary angles: one table per layer kind and head width
  std::uint64_t regrown = 0;       // the widest buffer dropped when a later layer needs it wider
  std::uint64_t scores = 0;        // floats of one thread's attention score block
};

// A buffer sized by each layer in turn: when a layer needs it wider, its old storage is held
// until the new one is filled.
void widen(std::uint64_t& buffer, std::uint64_t width, std::uint64_t& regrown) {
  if (width <= buffer) return;
  regrown = std::max(regrown, buffer);
  buffer = width;
}

std::uint64_t tiles(std::uint64_t positions) { return saturating_mul((positions + KEY_TILE - 1) / KEY_TILE, KEY_TILE); }

// The scores one thread keeps for a layer, with a transposed key tile beside them: in the prompt
// pass a query block's over the positions it sees, while decoding up to eight query heads' over
// the (windowed) cache. The storage may have doubled on the way there.
std::uint64_t score_block(const ModelConfig& config, const Attention& attn, std::uint64_t head_dim,
                          std::uint64_t prompt_rows, std::uint64_t room) {
  if (config.num_kv_heads == 0 || config.num_attention_heads % config.num_kv_heads != 0) return 0;
  const std::uint64_t group = std::max<std::uint64_t>(config.num_attention_heads / config.num_kv_heads, 1);
  const std::uint64_t window =
      attn.kind == AttentionKind::Sliding && config.sliding_window ? *config.sliding_window : 0;
  std::uint64_t scores = saturating_mul(std::min<std::uint64_t>(group, 8), tiles(window > 0 ? std::min(window, room) : room));
  if (prompt_rows >= 2) {
    const std::uint64_t widest = window > 0 ? std::min(saturating_add(window, 128), prompt_rows) : prompt_rows;
    const std::uint64_t block = std::max<std::uint64_t>(std::min<std::uint64_t>(128, BLOCK_SCORES / widest) / group, 1);
    const std::uint64_t seen = window > 0 ? std::min(saturating_add(window, block), prompt_rows) : prompt_rows;
    scores = std::max(scores, saturating_mul(block * group, tiles(seen)));
  }
  return saturating_mul(2, saturating_add(scores, saturating_mul(head_dim, KEY_TILE)));
}

PassWidths pass_widths(const Model& model, std::uint64_t prompt_rows, std::uint64_t room) {
  const std::uint64_t hidden = model.config.hidden_size;
  PassWidths w;
  std::uint64_t up = 0;  // the up buffer regrows right after the gate's
  std::array<std::uint64_t, 4> tables{};  // head widths with angles, per layer kind
  for (const LayerWeights& layer : model.weights.layers) {
    if (const auto* attn = std::get_if<Attention>(&layer.mixer)) {
      if (const auto rows = attention_rows(model, *attn)) {
        widen(w.q_out, rows->q_out, w.regrown);
        if (attn->gated_query) widen(w.gated, rows->q_dim, w.regrown);
        widen(w.q_dim, rows->q_dim, w.regrown);
        const std::size_t kind = attn->kind == AttentionKind::Sliding ? 0 : 2;
        for (std::size_t t = kind; t < kind + 2; ++t) {
          if (tables[t] == rows->head_dim) break;
          if (tables[t] == 0) {
            tables[t] = rows->head_dim;
            break;
          }
        }
        w.scores = std::max(w.scores, score_block(model.config, *attn, rows->head_dim, prompt_rows, room));
      }
    }
    if (const auto* dense = std::get_if<Dense>(&layer.ffn); dense != nullptr && hidden != 0) {
      const std::uint64_t intermediate = weight_values(dense->gate).size() / hidden;
      widen(w.intermediate, intermediate, w.regrown);
      widen(up, intermediate, w.regrown);
    }
  }
  for (const std::uint64_t d : tables) w.rope = saturating_add(w.rope, d);
  return w;
}

// Values per position of the per-layer inputs, packed for every layer.
std::uint64_t ple_values(const Model& model) {
  if (!model.weights.ple) return 0;
  return saturating_mul(model.weights.ple->ple_dim, model.weights.layers.size());
}

// The widest list per position that one step makes and drops again: the AltUp coefficients,
// Laurel's low-rank product, a per-layer input's gate, a one-position mixer's or an expert's
// rows, and on the GPU every product.
std::uint64_t step_values(const Model& model, const PassWidths& w) {
  std::uint64_t step = 0;
  if (altup_active(model)) step = 4 * 4 + 4;
  if (model.weights.ple) step = std::max(step, model.weights.ple->ple_dim);
  const std::uint64_t hidden = std::max<std::uint64_t>(model.config.hidden_size, 1);
  auto rows_of = [&](const LinearWeight& weight) { return weight_values(weight).size() / hidden; };
  for (const LayerWeights& layer : model.weights.layers) {
    if (layer.laurel_weights) step = std::max(step, layer.laurel_weights->rank);
    // The one-position mixers and the experts make their own lists.
    if (const auto* conv = std::get_if<ShortConv>(&layer.mixer)) step = std::max(step, rows_of(conv->in_proj) + hidden);
    if (const auto* delta = std::get_if<GatedDeltaNet>(&layer.mixer)) {
      step = std::max(step, 2 * (rows_of(delta->in_proj) + rows_of(delta->in_proj_ba)) + hidden);
    }
    if (const auto* moe = std::get_if<Moe>(&layer.ffn)) {
      for (const ExpertWeights& expert : moe->experts) step = std::max(step, 2 * rows_of(expert.gate) + 2 * hidden);
    }
  }
  if (model.use_cuda) step = std::max({step, model.config.hidden_size, w.q_out, w.intermediate});
  return step;
}

// Values per position the prompt pass holds at its peak. First the embedding rows beside the
// per-layer inputs as they are made (the table's rows, the projection and its norm); then, in
// the layers, the residual stream, the normalised input and the layer output, the attention and
// feed-forward rows, the rotary angles, the AltUp streams and their predictions with Laurel's
// output and the active stream's tail, the per-layer inputs, and what one step holds beside them.
std::uint64_t pass_row_values(const Model& model, const PassWidths& w) {
  const std::uint64_t hidden = model.config.hidden_size;
  const std::uint64_t ple = ple_values(model);
  const std::uint64_t front = saturating_add(hidden, saturating_mul(3, ple));
  std::uint64_t layers = saturating_mul(3, hidden);
  for (const std::uint64_t v : {w.q_out, saturating_mul(2, w.gated), w.q_dim, saturating_mul(2, w.intermediate), w.rope,
                                ple, std::max(w.regrown, step_values(model, w))}) {
    layers = saturating_add(layers, v);
  }
  if (altup_active(model)) layers = saturating_add(layers, saturating_mul(10, hidden));
  return std::max(front, layers);
}

// The scores the pool threads keep. Decoding runs one task per key/value head, but work
// stealing may hand a head to any thread from one step to the next, and each keeps its scores.
std::uint64_t score_bytes(const PassWidths& w) {
  return floats(saturating_mul(pool::thread_count(), w.scores));
}

// Positions the prompt pass takes at once: all of them when it is batched.
std::uint64_t pass_rows(const Model& model, std::uint64_t prompt_len) {
  return prefill_batch_allowed(model, prompt_len) ? prompt_len : 1;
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

std::uint64_t attention_score_bytes(const Model& model, std::uint64_t prompt_len, std::uint64_t room) {
  const std::uint64_t rows = pass_rows(model, prompt_len);
  return score_bytes(pass_widths(model, rows, room));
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
  // The prompt pass's buffers, for every position at once when it is batched, and each pool
  // thread's attention scores.
  const std::uint64_t rows = pass_rows(model, prompt_len);
  const PassWidths pass = pass_widths(model, rows, room);
  total = saturating_add(total, floats(saturating_mul(rows, pass_row_values(model, pass))));
  total = saturating_add(total, score_bytes(pass));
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
