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
//   OUT/qwen35/qwen3.5-0.8b     6 Gated DeltaNet and 2 gated attention layers, hidden 256
//   OUT/lfm2/lfm2-350m          5 short-convolution and 3 attention layers, hidden 256
//   OUT/lfm2moe/lfm2-8b-a1b     the same with 8 experts (2 a token) past the first layer
//   (the last three keep 2 KiB of keys a position in each attention layer, 4 MiB a cache at
//   2,000 positions)
//
// Run complete_under_limit on each, under `prlimit --as=...`, or bounded_call.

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
  c.hidden_size = s.hidden;
  c.num_layers = s.layers;
  c.num_attention_heads = s.heads;
  c.num_kv_heads = s.kv_heads;
  c.head_dim = s.head_dim;
  c.intermediate_size = s.inter;
  c.vocab_size = s.vocab;
  c.context_length = s.context;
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

int qwen35_model(const std::string& dir) {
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
int lfm2_model(const std::string& dir, std::uint64_t experts) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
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
  failed |= qwen35_model(out + "/qwen35/qwen3.5-0.8b");
  failed |= lfm2_model(out + "/lfm2/lfm2-350m", 0);
  failed |= lfm2_model(out + "/lfm2moe/lfm2-8b-a1b", 8);
  return failed;
}
