#include <cmath>
#include <optional>

#include "pass.hpp"
#include "vemo/inference/family.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/kernel/ops/attention.hpp"

namespace vemo {
namespace {

struct Rotary {
  float theta;
  RopeMode mode;
  float factor;
};

// Each head's width: the configured one when it fits the projection, else what the projection
// gives.
std::uint64_t attention_head_dim(const ModelConfig& config, AttentionKind kind, std::uint64_t q_dim) {
  const std::optional<std::uint64_t> width =
      kind == AttentionKind::Full && config.global_head_dim ? config.global_head_dim : config.head_dim;
  if (width && *width != 0 && q_dim / config.num_attention_heads == *width) return *width;
  return q_dim / config.num_attention_heads;
}

// The rotary base, mode and factor of a layer kind, by the first family rule that matches.
Rotary rotary_for(const Model& model, AttentionKind kind) {
  const ModelConfig& config = model.config;
  const bool sliding = kind == AttentionKind::Sliding;
  if (model.is_gemma4) {
    if (sliding) return {10000.0f, RopeMode::Standard, 0.0f};
    const std::optional<float> factor = config.partial_rotary_factor;
    if (factor && *factor > 0.0f && *factor < 1.0f) return {1000000.0f, RopeMode::Proportional, *factor};
    return {1000000.0f, RopeMode::Standard, 0.0f};
  }
  if (is_gemma3_family(model.family) || model.is_gemma3n) {
    if (sliding) return {10000.0f, RopeMode::Standard, 0.0f};
    const float theta = std::fabs(config.rope_theta - 10000.0f) < 0.5f ? 1000000.0f : config.rope_theta;
    return {theta, RopeMode::Standard, 0.0f};
  }
  if (model.family.find("qwen3.5") != std::string_view::npos) {
    const float factor = config.partial_rotary_factor.value_or(0.25f);
    if (factor > 0.0f && factor < 1.0f) return {config.rope_theta, RopeMode::Partial, factor};
    return {config.rope_theta, RopeMode::Standard, factor};
  }
  return {config.rope_theta, RopeMode::Standard, 0.0f};
}

std::optional<std::uint64_t> attention_window(const ModelConfig& config, AttentionKind kind) {
  if (kind == AttentionKind::Sliding && config.sliding_window && *config.sliding_window > 0) {
    return config.sliding_window;
  }
  return std::nullopt;
}

float attention_scale(const Model& model, std::uint64_t head_dim) {
  if (model.is_gemma4 || model.is_gemma3n) return 1.0f;
  return 1.0f / std::sqrt(static_cast<float>(head_dim));
}

struct Shape {
  std::uint64_t q_out;     // rows of q_proj
  std::uint64_t q_dim;     // query values per position
  std::uint64_t head_dim;
};

// Shapes of the query and output projections and the head width.
Result<Shape> attention_shape(const Model& model, std::uint64_t hidden, const Attention& attn) {
  const ModelConfig& config = model.config;
  const std::uint64_t q_len = weight_values(attn.q_proj).size();
  if (hidden == 0 || q_len % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "attn q proj weight not divisible by hidden_size");
  }
  const std::uint64_t q_out = q_len / hidden;
  const std::uint64_t q_dim = attn.gated_query ? q_out / 2 : q_out;
  if (config.num_attention_heads == 0 || q_dim % config.num_attention_heads != 0) {
    return fail(ErrorKind::ShapeMismatch, "q_dim not divisible by num_attention_heads");
  }
  const std::uint64_t head_dim = attention_head_dim(config, attn.kind, q_dim);
  const std::uint64_t o_len = weight_values(attn.o_proj).size();
  if (o_len != q_dim * hidden) {
    return fail(ErrorKind::ShapeMismatch, "attn output proj weight shape mismatch (wo_len={} hidden={} q_dim={})",
                o_len, hidden, q_dim);
  }
  return Shape{q_out, q_dim, head_dim};
}

// The width of the key and value rows a producing layer appends: its projections' rows, which
// must be the configured key/value heads times the head width before any cache is sized by them.
Result<std::uint64_t> kv_width(const Model& model, std::uint64_t hidden, const Attention& attn, const Shape& shape) {
  const std::uint64_t k_len = weight_values(*attn.k_proj).size();
  const std::uint64_t v_len = weight_values(*attn.v_proj).size();
  if (k_len % hidden != 0 || v_len % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "attn kv proj weight not divisible by hidden_size");
  }
  const std::uint64_t k_out = k_len / hidden;
  const std::uint64_t v_out = v_len / hidden;
  const std::uint64_t kv_dim = model.config.num_kv_heads * shape.head_dim;
  if (k_out != kv_dim || v_out != kv_dim) {
    return fail(ErrorKind::ShapeMismatch, "kv dims {}/{} != n_kv*head_dim {}", k_out, v_out, kv_dim);
  }
  return kv_dim;
}

// One projection of the new rows appended to a cache in place; on failure the cache is as before.
Status append_projection(const Pass& pass, const LinearWeight& weight, std::span<const float> h,
                         std::uint64_t out_features, CacheRows& cache, std::span<float>& appended) {
  const std::size_t before = cache.size();
  cache.resize(before + pass.rows * out_features);
  appended = std::span(cache).subspan(before);
  Status s = dispatch_linear_into(pass.model, weight, h, out_features, pass.hidden, LinearSlot::Mixer, appended);
  if (!s) cache.resize(before);
  return s;
}

// Keys and values of the new rows, projected straight into layer i's caches, then normalised
// and rotated there. A failure takes this layer's new rows out again.
Status produce_kv(const Pass& pass, std::uint64_t i, const Attention& attn, const Shape& shape, const Rotary& rotary,
                  std::span<const float> h) {
  const Model& model = pass.model;
  const Result<std::uint64_t> width = kv_width(model, pass.hidden, attn, shape);
  if (!width) return fail(width.error());
  const std::uint64_t kv_dim = *width, k_out = kv_dim, v_out = kv_dim;
  CacheRows& keys = pass.state.key_cache[i];
  CacheRows& values = pass.state.value_cache[i];
  const std::size_t keys_before = keys.size();
  std::span<float> k, v;
  if (Status s = append_projection(pass, *attn.k_proj, h, k_out, keys, k); !s) return s;
  if (Status s = append_projection(pass, *attn.v_proj, h, v_out, values, v); !s) {
    keys.resize(keys_before);
    return s;
  }
  auto finish = [&]() -> Status {
    if (attn.k_norm) {
      if (attn.k_norm->size() != shape.head_dim) {
        return fail(ErrorKind::ShapeMismatch, "k_norm len {} != head_dim {}", attn.k_norm->size(), shape.head_dim);
      }
      if (Status s = norm_rows_into(model.gemma_norm, k, *attn.k_norm, k); !s) return s;
    }
    if (Status s = rope_sequence(k, pass.rows, kv_dim, shape.head_dim, pass.start_position, rotary.theta,
                                 rotary.mode, rotary.factor, pass.state.arena.rope);
        !s) {
      return s;
    }
    return v_norm_in_place(model, v, attn.v_norm, shape.head_dim, pass.state.arena.ones);
  };
  if (Status s = finish(); !s) {
    keys.resize(keys_before);
    values.resize(values.size() - v.size());
    return s;
  }
  kv_producers_insert(pass.state.kv_producers, attn.kind, i);
  return {};
}

// The layer whose caches this layer reads: its own, or the latest producer of its kind.
Result<std::uint64_t> kv_source(const Pass& pass, std::uint64_t i, const Attention& attn) {
  if (attn.k_proj && attn.v_proj) return i;
  const std::optional<std::uint64_t> producer = kv_producers_get(pass.state.kv_producers, attn.kind);
  if (!producer) {
    return fail(ErrorKind::Format, "KV-consumer layer {} has no producer of kind {}", i,
                attention_kind_text(attn.kind));
  }
  return *producer;
}

// Attention of the new queries into out: one position over the (windowed) cache, or every new
// position causally over the rows this pass appended.
Status attend(const Pass& pass, std::uint64_t source, AttentionKind kind, const Shape& shape,
              std::span<const float> q, std::span<float> out) {
  const Model& model = pass.model;
  const std::uint64_t heads = model.config.num_attention_heads;
  const std::uint64_t kv_heads = model.config.num_kv_heads;
  const std::uint64_t kv_dim = kv_heads * shape.head_dim;
  const std::optional<std::uint64_t> window = attention_window(model.config, kind);
  const float scale = attention_scale(model, shape.head_dim);
  const CacheRows& keys = pass.state.key_cache[source];
  const CacheRows& values = pass.state.value_cache[source];
  if (pass.rows == 1) {
    Result<KvView> view = sliding_kv_view(keys, values, kv_dim, window);
    if (!view) return fail(std::move(view.error()));
    return attention_into(q, view->k, view->v, heads, kv_heads, shape.head_dim, scale, out);
  }
  if (keys.size() != pass.rows * kv_dim) {
    return fail(ErrorKind::InvalidParam, "batched prefill needs a fresh decode state (cache holds {} values, {} new rows)",
                keys.size(), pass.rows);
  }
  return attention_causal_into(q, keys, values, heads, kv_heads, shape.head_dim, scale, window, out);
}

}  // namespace

Status attention_mixer(const Pass& pass, std::uint64_t i, const Attention& attn, std::span<const float> h,
                       std::span<float> out) {
  const Model& model = pass.model;
  ActivationArena& arena = pass.state.arena;
  Result<Shape> shape = attention_shape(model, pass.hidden, attn);
  if (!shape) return fail(std::move(shape.error()));
  const std::uint64_t heads = model.config.num_attention_heads;
  // Query projection: rows x q_out.
  std::span<float> q = sized(arena.q, pass.rows * shape->q_out);
  if (Status s = dispatch_linear_into(model, attn.q_proj, h, shape->q_out, pass.hidden, LinearSlot::Mixer, q); !s) {
    return s;
  }
  // Gated queries: each head's query and gate halves apart, rows x q_dim each.
  std::span<float> gate;
  if (attn.gated_query) {
    const std::span<float> queries = sized(arena.queries, pass.rows * shape->q_dim);
    gate = sized(arena.gates, pass.rows * shape->q_dim);
    if (Status s = split_gated_query_into(q, pass.rows, heads, shape->head_dim, queries, gate); !s) return s;
    q = queries;
  }
  // Query norm, per head.
  if (attn.q_norm) {
    if (attn.q_norm->size() != shape->head_dim) {
      return fail(ErrorKind::ShapeMismatch, "q_norm len {} != head_dim {}", attn.q_norm->size(), shape->head_dim);
    }
    if (Status s = norm_rows_into(model.gemma_norm, q, *attn.q_norm, q); !s) return s;
  }
  // Rotary embedding of the queries at positions start .. start + rows - 1.
  const Rotary rotary = rotary_for(model, attn.kind);
  if (Status s = rope_sequence(q, pass.rows, shape->q_dim, shape->head_dim, pass.start_position, rotary.theta,
                               rotary.mode, rotary.factor, arena.rope);
      !s) {
    return s;
  }
  // Keys and values of a producing layer, appended to its caches.
  if (attn.k_proj && attn.v_proj) {
    if (Status s = produce_kv(pass, i, attn, *shape, rotary, h); !s) return s;
  }
  Result<std::uint64_t> source = kv_source(pass, i, attn);
  if (!source) return fail(std::move(source.error()));
  // Attention over the cache: rows x q_dim.
  const std::span<float> attended = sized(arena.attn, pass.rows * shape->q_dim);
  if (Status s = attend(pass, *source, attn.kind, *shape, q, attended); !s) return s;
  if (attn.gated_query) {
    if (Status s = sigmoid_gate(attended, gate); !s) return s;
  }
  // Output projection: rows x hidden.
  return dispatch_linear_into(model, attn.o_proj, attended, pass.hidden, shape->q_dim, LinearSlot::Mixer, out);
}

std::optional<AttentionRows> attention_rows(const Model& model, const Attention& attn) {
  const std::uint64_t hidden = model.config.hidden_size;
  const Result<Shape> shape = attention_shape(model, hidden, attn);
  if (!shape) return std::nullopt;
  AttentionRows rows{shape->q_out, shape->q_dim, shape->head_dim, 0};
  if (attn.k_proj && attn.v_proj) {
    // A width the pass refuses fails the pass before anything is appended.
    if (const Result<std::uint64_t> width = kv_width(model, hidden, attn, *shape)) rows.kv_width = *width;
  }
  return rows;
}

}  // namespace vemo
