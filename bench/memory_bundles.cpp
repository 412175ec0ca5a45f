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
//   OUT/gemma3n/gemma-3n-e2b-it 10 layers of Gemma 3n E2B's widths (AltUp of 4, Laurel,
//                               per-layer inputs), inner width 2,048, vocabulary 32,768
//
// Run complete_under_limit on each, under `prlimit --as=...`.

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
  explicit Sparse(BundleWriter& w) : w_(w) {}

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
  std::uint64_t next_ = 4096;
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
void attention_layer(Sparse& t, const Shape& s, std::uint64_t i, bool norms = true,
                     std::uint64_t k_rows = 0) {
  const std::uint64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  if (norms) layer_norms(t, s, i);
  t.add(layer(i, "self_attn.q_proj.weight"), {q, s.hidden});
  t.add(layer(i, "self_attn.k_proj.weight"), {k_rows != 0 ? k_rows : kv, s.hidden});
  t.add(layer(i, "self_attn.v_proj.weight"), {kv, s.hidden});
  t.add(layer(i, "self_attn.o_proj.weight"), {s.hidden, q});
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

// Gemma 3n's extras over attention layers: per-layer inputs of width `per_layer`, Laurel of
// rank `rank`, AltUp over `altup` streams.
int gemma3n_model(const std::string& dir, const Shape& s) {
  constexpr std::uint64_t per_layer = 256, rank = 64, altup = 4;
  BundleWriter w;
  set_config(w, s);
  Sparse t(w);
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    attention_layer(t, s, i);
    t.add(layer(i, "per_layer_input_gate.weight"), {per_layer, s.hidden});
    t.add(layer(i, "per_layer_projection.weight"), {s.hidden, per_layer});
    t.add(layer(i, "post_per_layer_input_norm.weight"), {1, s.hidden});
    t.add(layer(i, "altup.modality_router.weight"), {altup, s.hidden});
    t.add(layer(i, "altup.router_norm.weight"), {1, s.hidden});
    t.add(layer(i, "altup.prediction_coefs.weight"), {altup * altup, altup});
    t.add(layer(i, "altup.correction_coefs.weight"), {altup, altup});
    t.add(layer(i, "altup.correct_output_scale"), {1, s.hidden});
    t.add(layer(i, "laurel.linear_left.weight"), {rank, s.hidden});
    t.add(layer(i, "laurel.linear_right.weight"), {s.hidden, rank});
    t.add(layer(i, "laurel.post_laurel_norm.weight"), {1, s.hidden});
  }
  model_tensors(t, s);
  t.add("model.language_model.embed_tokens_per_layer.weight", {s.vocab, s.layers * per_layer});
  t.add("model.per_layer_model_projection.weight", {s.layers * per_layer, s.hidden});
  t.add("model.per_layer_projection_norm.weight", {1, per_layer});
  for (int k = 0; k < 3; ++k) {
    t.add(fmt::format("model.altup_projections.{}.weight", k), {s.hidden, s.hidden});
    t.add(fmt::format("model.altup_unembed_projections.{}.weight", k), {s.hidden, s.hidden});
  }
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
  failed |= gemma3n_model(out + "/gemma3n/gemma-3n-e2b-it", {10, 2048, 8, 2, 256, 2048, 32768, 32768});
  return failed;
}
