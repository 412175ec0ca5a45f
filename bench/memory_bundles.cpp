// Writes the bundles of the memory cases into OUT (each a folder named after its family),
// every tensor an f32 range of its own in a sparse "weight.bin" (read in place, costing no disk):
//
//   memory_bundles OUT
//
//   OUT/qwen3-shape/qwen3-0.6b  28 layers of Qwen3-0.6B's shape (2.4 GB of f32), context 40,960
//   OUT/wide/qwen3-0.6b         32 attention layers, key/value width 1,024, context 131,072
//   OUT/kproj/qwen3-0.6b        a k_proj of 2M rows over hidden 8
//   OUT/delta64k/qwen3-0.6b     a Gated DeltaNet layer of one head 65,536 wide
//   OUT/delta1m/qwen3-0.6b      the same, 1,048,576 wide
//   OUT/norms128/qwen3-0.6b     one 64 MiB f32 range named as both norms of 128 layers
//   OUT/gemma3n/gemma-3n-e2b-it Gemma 3n E2B's shape (AltUp of 4, Laurel, per-layer inputs)
//   OUT/qwen35/qwen3.5-0.8b     6 Gated DeltaNet and 2 gated attention layers, hidden 256
//   OUT/lfm2/lfm2-350m          5 short-convolution and 3 attention layers, hidden 256
//   OUT/lfm2moe/lfm2-8b-a1b     the same with 8 experts (2 a token) past the first layer
//   (the last three keep 2 KiB of keys a position in each attention layer, 4 MiB a cache at
//   2,000 positions)
//
// Run complete_under_limit on each, under `prlimit --as=...`, or bounded_call.
//
//   memory_bundles --families OUT
//
// writes one bundle per family at its published widths instead (Qwen3 0.6B, Qwen3.5 0.8B,
// LFM2 350M, LFM2 8B-A1B, Gemma 3n E2B, Gemma 4 E2B) under OUT/<family>/, for call_peaks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vemo/tools/bundle_writer.hpp"

namespace {

using vemo::tools::BundleWriter;

std::string layer(std::uint64_t i, std::string_view suffix) { return fmt::format("model.layers.{}.{}", i, suffix); }

// Consecutive ranges past the start of "weight.bin", each on a float boundary.
class Sparse {
 public:
  explicit Sparse(BundleWriter& w, std::uint64_t start = 4096) : w_(w), next_(start) {}

  vemo::tools::Range add(const std::string& name, std::vector<std::uint64_t> shape) {
    std::uint64_t n = 1;
    for (std::uint64_t d : shape) n *= d;
    const vemo::tools::Range range{next_, n * sizeof(float)};
    w_.raw_range(name, "f32", std::move(shape), range);
    next_ += (range.len + 63) / 64 * 64;
    return range;
  }
  void name(const std::string& name, std::vector<std::uint64_t> shape, vemo::tools::Range range) {
    w_.raw_range(name, "f32", std::move(shape), range);
  }
  void finish() { w_.weight_size(next_ + 64); }

 private:
  BundleWriter& w_;
  std::uint64_t next_;
};

struct Shape {
  std::uint64_t layers, hidden, heads, kv_heads, head_dim, inter, vocab, context;
};

void set_config(BundleWriter& w, const Shape& s, std::vector<std::string> types = {}) {
  auto& c = w.model_config();
  vemo::tools::set_dense_widths(c, {.hidden = s.hidden, .layers = s.layers, .heads = s.heads, .kv_heads = s.kv_heads,
                                    .head_dim = s.head_dim, .intermediate = s.inter, .vocab = s.vocab,
                                    .context = s.context});
  c.tie_word_embeddings = true;
  if (!types.empty()) c.layer_types = std::move(types);
}

void layer_norms(Sparse& t, const Shape& s, std::uint64_t i) {
  t.add(layer(i, "input_layernorm.weight"), {s.hidden});
  t.add(layer(i, "post_attention_layernorm.weight"), {s.hidden});
}

void dense_ffn(Sparse& t, const Shape& s, std::uint64_t i) {
  t.add(layer(i, "mlp.gate_proj.weight"), {s.inter, s.hidden});
  t.add(layer(i, "mlp.up_proj.weight"), {s.inter, s.hidden});
  t.add(layer(i, "mlp.down_proj.weight"), {s.hidden, s.inter});
}

// Projections of the given row counts: the query's, and the key's and value's.
void attention_projections(Sparse& t, const Shape& s, std::uint64_t i, std::uint64_t k_rows = 0) {
  const std::uint64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  t.add(layer(i, "self_attn.q_proj.weight"), {q, s.hidden});
  t.add(layer(i, "self_attn.k_proj.weight"), {k_rows != 0 ? k_rows : kv, s.hidden});
  t.add(layer(i, "self_attn.v_proj.weight"), {kv, s.hidden});
  t.add(layer(i, "self_attn.o_proj.weight"), {s.hidden, q});
}

void attention_layer(Sparse& t, const Shape& s, std::uint64_t i, bool norms = true,
                     std::uint64_t k_rows = 0) {
  if (norms) layer_norms(t, s, i);
  attention_projections(t, s, i, k_rows);
  dense_ffn(t, s, i);
}

void model_tensors(Sparse& t, const Shape& s) {
  t.add("model.embed_tokens.weight", {s.vocab, s.hidden});
  t.add("model.norm.weight", {s.hidden});
}

int write(const BundleWriter& w, const std::string& dir) {
  if (auto s = w.write(dir); !s) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), s.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", dir.c_str());
  return 0;
}

int attention_model(const std::string& dir, const Shape& s) {
  BundleWriter w;
  set_config(w, s);
  Sparse t(w);
  for (std::uint64_t i = 0; i < s.layers; ++i) attention_layer(t, s, i);
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

int k_proj_model(const std::string& dir) {
  const Shape s{1, 8, 2, 1, 4, 16, 32, 0};
  BundleWriter w;
  set_config(w, s);
  Sparse t(w);
  attention_layer(t, s, 0, true, std::uint64_t{1} << 21);
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

// Layer 0 a Gated DeltaNet of one head of width d, layer 1 attention.
int delta_model(const std::string& dir, std::uint64_t d) {
  const Shape s{2, 8, 2, 1, 4, 16, 32, 0};
  BundleWriter w;
  set_config(w, s, {"linear_attention", "full_attention"});
  Sparse t(w);
  layer_norms(t, s, 0);
  t.add(layer(0, "linear_attn.in_proj_qkvz.weight"), {4 * d, s.hidden});
  t.add(layer(0, "linear_attn.in_proj_ba.weight"), {2, s.hidden});
  t.add(layer(0, "linear_attn.conv1d.weight"), {3 * d, 4});
  t.add(layer(0, "linear_attn.out_proj.weight"), {s.hidden, d});
  t.add(layer(0, "linear_attn.A_log"), {1});
  t.add(layer(0, "linear_attn.dt_bias"), {1});
  dense_ffn(t, s, 0);
  attention_layer(t, s, 1);
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

void short_conv_layer(Sparse& t, const Shape& s, std::uint64_t i) {
  layer_norms(t, s, i);
  t.add(layer(i, "conv.in_proj.weight"), {3 * s.hidden, s.hidden});
  t.add(layer(i, "conv.out_proj.weight"), {s.hidden, s.hidden});
  t.add(layer(i, "conv.conv.weight"), {s.hidden, 3});
}

// Attention with a gate beside every query (twice the query rows) and query/key norms.
void gated_attention_layer(Sparse& t, const Shape& s, std::uint64_t i) {
  const std::uint64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  layer_norms(t, s, i);
  t.add(layer(i, "self_attn.q_proj.weight"), {2 * q, s.hidden});
  t.add(layer(i, "self_attn.k_proj.weight"), {kv, s.hidden});
  t.add(layer(i, "self_attn.v_proj.weight"), {kv, s.hidden});
  t.add(layer(i, "self_attn.o_proj.weight"), {s.hidden, q});
  t.add(layer(i, "self_attn.q_norm.weight"), {s.head_dim});
  t.add(layer(i, "self_attn.k_norm.weight"), {s.head_dim});
}

// One Gated DeltaNet head of width d.
void delta_layer(Sparse& t, const Shape& s, std::uint64_t i, std::uint64_t d) {
  layer_norms(t, s, i);
  t.add(layer(i, "linear_attn.in_proj_qkvz.weight"), {4 * d, s.hidden});
  t.add(layer(i, "linear_attn.in_proj_ba.weight"), {2, s.hidden});
  t.add(layer(i, "linear_attn.conv1d.weight"), {3 * d, 4});
  t.add(layer(i, "linear_attn.out_proj.weight"), {s.hidden, d});
  t.add(layer(i, "linear_attn.A_log"), {1});
  t.add(layer(i, "linear_attn.dt_bias"), {1});
}

void experts_ffn(Sparse& t, const Shape& s, std::uint64_t i, std::uint64_t experts) {
  t.add(layer(i, "mlp.gate.weight"), {experts, s.hidden});
  for (std::uint64_t e = 0; e < experts; ++e) {
    const std::string expert = fmt::format("block_sparse_moe.experts.{}.", e);
    t.add(layer(i, expert + "w1.weight"), {s.inter, s.hidden});
    t.add(layer(i, expert + "w3.weight"), {s.inter, s.hidden});
    t.add(layer(i, expert + "w2.weight"), {s.hidden, s.inter});
  }
}

constexpr Shape kRecurrentShape{8, 256, 8, 4, 128, 512, 4096, 131072};

// An embedding (tied to the head) and a final norm of their own values, written at the start of
// "weight.bin": whatever the layers add to nothing, every position picks token 1, never the
// stop token 0, so that a reply runs to its max_tokens. Returns where the sparse ranges start.
std::uint64_t talking_head(BundleWriter& w, const Shape& s) {
  std::vector<float> embedding(s.vocab * s.hidden, 1.0f);
  std::fill(embedding.begin(), embedding.begin() + static_cast<std::ptrdiff_t>(s.hidden), -1.0f);
  w.raw_f32("model.embed_tokens.weight", {s.vocab, s.hidden}, embedding);
  w.raw_f32("model.norm.weight", {s.hidden}, std::vector<float>(s.hidden, 1.0f));
  return (embedding.size() + s.hidden) * sizeof(float) / 4096 * 4096 + 8192;
}

int small_qwen35_model(const std::string& dir) {
  const Shape& s = kRecurrentShape;
  std::vector<std::string> types;
  for (std::uint64_t i = 0; i < s.layers; ++i) types.push_back(i % 4 == 3 ? "full_attention" : "linear_attention");
  BundleWriter w;
  set_config(w, s, types);
  Sparse t(w, talking_head(w, s));
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    if (types[i] == "full_attention") {
      gated_attention_layer(t, s, i);
    } else {
      delta_layer(t, s, i, 256);
    }
    dense_ffn(t, s, i);
  }
  t.finish();
  return write(w, dir);
}

// Attention at layers 2, 5 and 7, short convolutions elsewhere; experts past layer 0 when
// `experts` is not 0.
int small_lfm2_model(const std::string& dir, std::uint64_t experts) {
  const Shape& s = kRecurrentShape;
  std::vector<std::string> types;
  for (std::uint64_t i = 0; i < s.layers; ++i) types.push_back(i == 2 || i == 5 || i == 7 ? "full_attention" : "conv");
  BundleWriter w;
  set_config(w, s, types);
  if (experts != 0) {
    w.model_config().num_experts = experts;
    w.model_config().num_experts_per_tok = 2;
  }
  Sparse t(w, talking_head(w, s));
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    if (types[i] == "conv") {
      short_conv_layer(t, s, i);
    } else {
      layer_norms(t, s, i);
      attention_projections(t, s, i);
    }
    if (experts != 0 && i > 0) {
      experts_ffn(t, s, i, experts);
    } else {
      dense_ffn(t, s, i);
    }
  }
  t.finish();
  return write(w, dir);
}

int shared_norms_model(const std::string& dir) {
  const Shape s{128, 8, 2, 1, 4, 16, 32, 0};
  BundleWriter w;
  set_config(w, s);
  Sparse t(w);
  const std::uint64_t values = (std::uint64_t{64} << 20) / sizeof(float);
  const vemo::tools::Range norm = t.add("shared.norm", {values});
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    t.name(layer(i, "input_layernorm.weight"), {values}, norm);
    t.name(layer(i, "post_attention_layernorm.weight"), {values}, norm);
    attention_layer(t, s, i, false);
  }
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

// ---- One bundle per family at its published widths, for weighing calls against what they use ----

struct Family {
  std::string folder;  // the family's alias in the folder name
  Shape shape;
  std::vector<std::string> types;  // empty: every layer full attention
};

std::vector<std::string> every_fifth_full(std::uint64_t layers, const char* other) {
  std::vector<std::string> types(layers, other);
  for (std::uint64_t i = 4; i < layers; i += 5) types[i] = "full_attention";
  return types;
}

// Gemma 3n and Gemma 4 blocks: the per-layer inputs of 256 values a layer, the norms after each
// block and, for Gemma 3n, AltUp and Laurel.
void ple_block(Sparse& t, const Shape& s, std::uint64_t vocab) {
  constexpr std::uint64_t kPle = 256;
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    t.add(layer(i, "per_layer_input_gate.weight"), {kPle, s.hidden});
    t.add(layer(i, "per_layer_projection.weight"), {s.hidden, kPle});
    t.add(layer(i, "post_per_layer_input_norm.weight"), {s.hidden});
  }
  t.add("model.language_model.embed_tokens_per_layer.weight", {vocab, s.layers * kPle});
  t.add("model.per_layer_model_projection.weight", {s.layers * kPle, s.hidden});
  t.add("model.per_layer_projection_norm.weight", {kPle});
}

void altup_block(Sparse& t, const Shape& s) {
  constexpr std::uint64_t kRank = 64;
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    t.add(layer(i, "altup.modality_router.weight"), {4, s.hidden});
    t.add(layer(i, "altup.router_norm.weight"), {s.hidden});
    t.add(layer(i, "altup.prediction_coefs.weight"), {16, 4});
    t.add(layer(i, "altup.correction_coefs.weight"), {4, 4});
    t.add(layer(i, "altup.correct_output_scale"), {s.hidden});
    t.add(layer(i, "laurel.linear_left.weight"), {kRank, s.hidden});
    t.add(layer(i, "laurel.linear_right.weight"), {s.hidden, kRank});
    t.add(layer(i, "laurel.post_laurel_norm.weight"), {s.hidden});
  }
  for (int k = 0; k < 3; ++k) {
    t.add(fmt::format("model.altup_projections.{}.weight", k), {s.hidden, s.hidden});
    t.add(fmt::format("model.altup_unembed_projections.{}.weight", k), {s.hidden, s.hidden});
  }
}

// A Gemma layer: four norms, query and key norms, key and value projections unless it reads an
// earlier layer's caches, and a feed-forward block `inter` wide.
void gemma_layer(Sparse& t, const Shape& s, std::uint64_t i, std::uint64_t head_dim, bool kv, std::uint64_t inter) {
  const std::uint64_t q = s.heads * head_dim, k = s.kv_heads * head_dim;
  for (const char* norm : {"input_layernorm.weight", "post_attention_layernorm.weight",
                           "pre_feedforward_layernorm.weight", "post_feedforward_layernorm.weight"}) {
    t.add(layer(i, norm), {s.hidden});
  }
  t.add(layer(i, "self_attn.q_proj.weight"), {q, s.hidden});
  if (kv) {
    t.add(layer(i, "self_attn.k_proj.weight"), {k, s.hidden});
    t.add(layer(i, "self_attn.v_proj.weight"), {k, s.hidden});
    t.add(layer(i, "self_attn.k_norm.weight"), {head_dim});
  }
  t.add(layer(i, "self_attn.q_norm.weight"), {head_dim});
  t.add(layer(i, "self_attn.o_proj.weight"), {s.hidden, q});
  t.add(layer(i, "mlp.gate_proj.weight"), {inter, s.hidden});
  t.add(layer(i, "mlp.up_proj.weight"), {inter, s.hidden});
  t.add(layer(i, "mlp.down_proj.weight"), {s.hidden, inter});
}

// Gemma 3n E2B: 30 layers of hidden 2,048, 8 query and 2 key/value heads of 256, the last 10
// reading earlier caches, AltUp streams, Laurel and per-layer inputs.
int gemma3n_model(const std::string& dir) {
  const Shape s{30, 2048, 8, 2, 256, 8192, 262400, 32768};
  BundleWriter w;
  set_config(w, s, every_fifth_full(s.layers, "sliding_attention"));
  w.model_config().sliding_window = 512;
  Sparse t(w);
  for (std::uint64_t i = 0; i < s.layers; ++i) gemma_layer(t, s, i, 256, i < 20, s.inter);
  ple_block(t, s, 262144);
  altup_block(t, s);
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

// Gemma 4 E2B: 35 layers of hidden 1,536, 8 query heads of 256 (512 in the full-attention
// layers) over one key/value head, the last 20 reading earlier caches through feed-forward
// blocks twice as wide, per-layer inputs.
int gemma4_model(const std::string& dir) {
  const Shape s{35, 1536, 8, 1, 256, 6144, 262144, 131072};
  BundleWriter w;
  set_config(w, s, every_fifth_full(s.layers, "sliding_attention"));
  auto& c = w.model_config();
  c.global_head_dim = 512;
  c.num_kv_shared_layers = 20;
  c.use_double_wide_mlp = true;
  Sparse t(w);
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    const bool full = i % 5 == 4;
    gemma_layer(t, s, i, full ? 512 : 256, i < 15, i < 15 ? s.inter : 2 * s.inter);
  }
  ple_block(t, s, s.vocab);
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

// Qwen3.5 0.8B: 24 layers of hidden 1,024, three Gated DeltaNet layers (16 heads of 128) to
// every gated attention layer (8 query and 2 key/value heads of 256).
int qwen35_model(const std::string& dir) {
  const Shape s{24, 1024, 8, 2, 256, 3584, 248320, 262144};
  std::vector<std::string> types(s.layers, "linear_attention");
  for (std::uint64_t i = 3; i < s.layers; i += 4) types[i] = "full_attention";
  BundleWriter w;
  set_config(w, s, types);
  Sparse t(w);
  constexpr std::uint64_t kHeads = 16, kWidth = 128, kV = kHeads * kWidth;
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    layer_norms(t, s, i);
    if (types[i] == "full_attention") {
      t.add(layer(i, "self_attn.q_proj.weight"), {2 * s.heads * s.head_dim, s.hidden});
      t.add(layer(i, "self_attn.k_proj.weight"), {s.kv_heads * s.head_dim, s.hidden});
      t.add(layer(i, "self_attn.v_proj.weight"), {s.kv_heads * s.head_dim, s.hidden});
      t.add(layer(i, "self_attn.o_proj.weight"), {s.hidden, s.heads * s.head_dim});
      t.add(layer(i, "self_attn.q_norm.weight"), {s.head_dim});
      t.add(layer(i, "self_attn.k_norm.weight"), {s.head_dim});
    } else {
      t.add(layer(i, "linear_attn.in_proj_qkvz.weight"), {4 * kV, s.hidden});
      t.add(layer(i, "linear_attn.in_proj_ba.weight"), {2 * kHeads, s.hidden});
      t.add(layer(i, "linear_attn.conv1d.weight"), {3 * kV, 4});
      t.add(layer(i, "linear_attn.out_proj.weight"), {s.hidden, kV});
      t.add(layer(i, "linear_attn.A_log"), {kHeads});
      t.add(layer(i, "linear_attn.dt_bias"), {kHeads});
      t.add(layer(i, "linear_attn.norm.weight"), {kWidth});
    }
    dense_ffn(t, s, i);
  }
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

// LFM2: short convolutions of kernel 3 with attention layers (8 key/value heads of 64) between
// them; the MoE model's layers past the first two hold 32 experts of 1,792, four chosen.
int lfm2_model(const std::string& dir, const Shape& s, const std::vector<std::uint64_t>& attention,
               std::uint64_t experts) {
  BundleWriter w;
  std::vector<std::string> types(s.layers, "conv");
  for (const std::uint64_t i : attention) types[i] = "full_attention";
  set_config(w, s, types);
  auto& c = w.model_config();
  c.conv_l_cache = 3;
  if (experts > 0) {
    c.num_experts = experts;
    c.num_experts_per_tok = 4;
  }
  Sparse t(w);
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    t.add(layer(i, "operator_norm.weight"), {s.hidden});
    t.add(layer(i, "ffn_norm.weight"), {s.hidden});
    if (types[i] == "conv") {
      t.add(layer(i, "conv.in_proj.weight"), {3 * s.hidden, s.hidden});
      t.add(layer(i, "conv.conv.weight"), {s.hidden, 3});
      t.add(layer(i, "conv.out_proj.weight"), {s.hidden, s.hidden});
    } else {
      const std::uint64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
      t.add(layer(i, "self_attn.q_proj.weight"), {q, s.hidden});
      t.add(layer(i, "self_attn.k_proj.weight"), {kv, s.hidden});
      t.add(layer(i, "self_attn.v_proj.weight"), {kv, s.hidden});
      t.add(layer(i, "self_attn.o_proj.weight"), {s.hidden, q});
      t.add(layer(i, "self_attn.q_layernorm.weight"), {s.head_dim});
      t.add(layer(i, "self_attn.k_layernorm.weight"), {s.head_dim});
    }
    if (experts > 0 && i >= 2) {
      constexpr std::uint64_t kExpert = 1792;
      t.add(layer(i, "feed_forward.gate.weight"), {experts, s.hidden});
      for (std::uint64_t e = 0; e < experts; ++e) {
        t.add(layer(i, fmt::format("block_sparse_moe.experts.{}.w1.weight", e)), {kExpert, s.hidden});
        t.add(layer(i, fmt::format("block_sparse_moe.experts.{}.w3.weight", e)), {kExpert, s.hidden});
        t.add(layer(i, fmt::format("block_sparse_moe.experts.{}.w2.weight", e)), {s.hidden, kExpert});
      }
    } else {
      t.add(layer(i, "feed_forward.w1.weight"), {s.inter, s.hidden});
      t.add(layer(i, "feed_forward.w3.weight"), {s.inter, s.hidden});
      t.add(layer(i, "feed_forward.w2.weight"), {s.hidden, s.inter});
    }
  }
  model_tensors(t, s);
  t.finish();
  return write(w, dir);
}

int family_models(const std::string& out) {
  int failed = 0;
  failed |= attention_model(out + "/qwen3/qwen3-0.6b", {28, 1024, 16, 8, 128, 3072, 151936, 40960});
  failed |= qwen35_model(out + "/qwen3.5/qwen3.5-0.8b");
  failed |= lfm2_model(out + "/lfm2/lfm2-350m", {16, 1024, 16, 8, 64, 4608, 65536, 128000}, {2, 5, 8, 10, 12, 14}, 0);
  failed |= lfm2_model(out + "/lfm2-moe/lfm2-8b-a1b", {24, 2048, 32, 8, 64, 7168, 65536, 128000},
                       {2, 6, 10, 14, 18, 21}, 32);
  failed |= gemma3n_model(out + "/gemma3n/gemma-3n-e2b-it");
  failed |= gemma4_model(out + "/gemma4/gemma-4-e2b-it");
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--families") return family_models(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [--families] OUT\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  int failed = 0;
  failed |= attention_model(out + "/qwen3-shape/qwen3-0.6b", {28, 1024, 16, 8, 128, 3072, 151936, 40960});
  failed |= attention_model(out + "/wide/qwen3-0.6b", {32, 512, 8, 8, 128, 1024, 1000, 131072});
  failed |= k_proj_model(out + "/kproj/qwen3-0.6b");
  failed |= delta_model(out + "/delta64k/qwen3-0.6b", 65536);
  failed |= delta_model(out + "/delta1m/qwen3-0.6b", 1048576);
  failed |= shared_norms_model(out + "/norms128/qwen3-0.6b");
  failed |= gemma3n_model(out + "/gemma3n/gemma-3n-e2b-it");
  failed |= small_qwen35_model(out + "/qwen35/qwen3.5-0.8b");
  failed |= small_lfm2_model(out + "/lfm2/lfm2-350m", 0);
  failed |= small_lfm2_model(out + "/lfm2moe/lfm2-8b-a1b", 8);
  return failed;
}
