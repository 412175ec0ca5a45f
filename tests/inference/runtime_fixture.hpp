/*
 * Builds small seeded models straight into Model records and recomputes their forward pass with a
 * separate double-precision Reference, so runtime results can be checked against it. A ModelSpec
 * with one LayerSpec per layer drives build_model, which draws every weight from one WeightMaker
 * in a fixed order, so equal specs give equal models. Reference::step takes one token id per call
 * and keeps its own per-layer key/value caches, convolution windows and delta memories. Calls must
 * therefore follow token order, as positions and state advance with each one. reference_greedy
 * turns its logits into picked ids, and expect_close compares runtime output against them within a
 * tolerance.
 */
#pragma once

// Tiny random models built straight into a Model record, and an independent reference of the
// forward pass written with plain loops in double precision, step by step as the model's
// layers are defined (embedding, norms, rotary modes, grouped attention with shared caches and
// windows, gated queries, short convolutions, Gated DeltaNet, dense and expert blocks,
// per-layer inputs, AltUp streams with Laurel, soft-cap).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo::runtime_test {

// Chooses the mixer that build_model creates for a layer; any value other than Attention goes to
// recurrent_mixer.
enum class MixerSpec { Attention, ShortConv, GatedDelta };

struct LayerSpec {
  MixerSpec mixer = MixerSpec::Attention;
  AttentionKind kind = AttentionKind::Full;
  std::uint64_t head_dim = 4;  // this layer's head width
  bool produces_kv = true;     // false: reads the latest producer of its kind
  bool gated = false;
  bool qk_norm = false;
  bool v_norm_weight = false;
  bool four_norms = false;  // post-mixer and post-feed-forward norms
  // The Reference multiplies the whole residual stream by this after the layer, and skips the step
  // when it is exactly 1.
  float layer_scalar = 1.0f;
  bool moe = false;
  // Activation sparsity for the dense feed-forward; 0 turns the cutoff off.
  float sparsity = 0.0f;
  std::uint64_t conv_kernel = 3;  // ShortConv and GatedDelta layers
};

// The defaults give two full-attention layers over hidden 16, vocab 40, 4 query heads and 2
// key/value heads, so heads 0-1 and 2-3 each share a key/value group.
struct ModelSpec {
  std::string_view family = "qwen/qwen3-0.6b";
  std::uint64_t hidden = 16;
  std::uint64_t vocab = 40;
  std::uint64_t heads = 4;
  std::uint64_t kv_heads = 2;
  std::uint64_t intermediate = 24;
  // Copied into the config; the Reference uses it only when width times heads equals the query
  // width.
  std::optional<std::uint64_t> head_dim;
  std::optional<std::uint64_t> global_head_dim;
  std::optional<std::uint64_t> sliding_window;
  std::optional<float> partial_rotary_factor;
  float rope_theta = 1000000.0f;
  bool gemma_norm = false;
  bool is_gemma4 = false;
  bool is_gemma3n = false;
  bool gelu_ffn = false;
  float embed_scale = 1.0f;
  std::optional<float> softcap;
  // Used only by layers with moe set; expert e is intermediate + 4e wide, so the defaults give 24,
  // 28 and 32.
  std::uint64_t experts = 3;
  std::uint64_t top_k = 2;
  bool sigmoid_routing = false;
  std::uint64_t seed = 1;
  std::vector<LayerSpec> layers = {LayerSpec{}, LayerSpec{}};
  std::uint64_t delta_heads = 2;     // Gated DeltaNet heads (key and value alike)
  std::uint64_t delta_head_dim = 4;
  std::uint64_t ple_dim = 0;         // > 0: per-layer inputs in every layer
  std::uint64_t ple_vocab = 13;      // rows of the per-layer table
  bool altup = false;                // AltUp streams and Laurel blocks in every layer
  std::uint64_t laurel_rank = 3;
};

// A model shape under the name its cases are reported by.
struct NamedSpec {
  std::string name;
  ModelSpec spec;
};

// Lets gtest print a parameterised case by its name rather than its bytes.
inline void PrintTo(const NamedSpec& spec, std::ostream* out) { *out << spec.name; }

class WeightMaker {
 public:
  // Each model seed gets its own block of 1000 matrix seeds: seed 1 draws from 1001 upward and
  // seed 2 from 2001, so the two do not overlap until 1000 draws.
  explicit WeightMaker(std::uint64_t seed) : seed_(seed * 1000) {}

  std::vector<float> values(std::uint64_t rows, std::uint64_t cols, float scale) {
    // Each call takes the next seed, so the values depend on the order of calls; reordering calls
    // in build_model changes every later weight.
    return tools::random_matrix(rows, cols, ++seed_, scale);
  }
  LinearWeight linear(std::uint64_t out, std::uint64_t in) {
    // The scale shrinks with the input width: in = 16 gives 1.5 / 4 = 0.375.
    const float scale = 1.5f / std::sqrt(static_cast<float>(in));
    return LinearWeight{LinearKind::Plain, 0, std::make_shared<const SharedArray<float>>(values(out, in, scale))};
  }
  // Around 1 for the plain norm, around 0 for the (1 + w) form.
  std::vector<float> norm(std::uint64_t n, bool gemma) {
    std::vector<float> w = values(1, n, 0.3f);
    if (!gemma) {
      for (float& v : w) v += 1.0f;
    }
    return w;
  }

 private:
  std::uint64_t seed_;
};

// Wraps values as a plain weight without checking them against any shape; callers size the vector
// themselves.
inline LinearWeight plain(std::vector<float> values) {
  return LinearWeight{LinearKind::Plain, 0, std::make_shared<const SharedArray<float>>(std::move(values))};
}

// Gated layers get twice the query rows for the per-head gate. Layers that do not produce keys and
// values get no k_proj or v_proj, so both passes read the latest producer's cache.
inline Attention attention_weights(WeightMaker& make, const ModelSpec& spec, const LayerSpec& ls) {
  const std::uint64_t h = spec.hidden;
  const std::uint64_t q_dim = spec.heads * ls.head_dim;
  const std::uint64_t kv_dim = spec.kv_heads * ls.head_dim;
  Attention attn;
  attn.kind = ls.kind;
  attn.gated_query = ls.gated;
  attn.q_proj = make.linear(ls.gated ? 2 * q_dim : q_dim, h);
  if (ls.produces_kv) {
    attn.k_proj = make.linear(kv_dim, h);
    attn.v_proj = make.linear(kv_dim, h);
  }
  attn.o_proj = make.linear(h, q_dim);
  if (ls.qk_norm) {
    attn.q_norm = make.norm(ls.head_dim, spec.gemma_norm);
    attn.k_norm = make.norm(ls.head_dim, spec.gemma_norm);
  }
  if (ls.v_norm_weight) attn.v_norm = make.norm(ls.head_dim, spec.gemma_norm);
  return attn;
}

// The short convolution's in_proj yields three h-wide chunks, and its h x kernel weights give one
// filter per channel. For Gated DeltaNet, key and value heads are equal (n of width d), so
// in_proj's 4v rows are q, k, v and z. in_proj_ba yields b then a per head, and the convolution
// runs over the 3v q, k and v channels.
inline MixerWeights recurrent_mixer(WeightMaker& make, const ModelSpec& spec, const LayerSpec& ls) {
  const std::uint64_t h = spec.hidden;
  const std::uint64_t kernel = ls.conv_kernel;
  if (ls.mixer == MixerSpec::ShortConv) {
    return ShortConv{make.linear(3 * h, h), make.linear(h, h), make.values(h, kernel, 0.8f), kernel};
  }
  const std::uint64_t n = spec.delta_heads, d = spec.delta_head_dim, v = n * d;
  GatedDeltaNet g;
  g.in_proj = make.linear(4 * v, h);
  g.in_proj_ba = make.linear(2 * n, h);
  g.conv_weight = make.values(3 * v, kernel, 0.8f);
  g.out_proj = make.linear(h, v);
  // The norm has d weights and is applied to each head's d outputs in turn.
  g.norm = make.norm(d, false);
  g.A_log = make.values(1, n, 1.0f);
  g.dt_bias = make.values(1, n, 1.0f);
  g.conv_kernel = kernel;
  g.num_k_heads = g.num_v_heads = n;
  g.head_k_dim = g.head_v_dim = d;
  return g;
}

// Draws in this order: embedding; then per layer the norms, mixer, feed-forward, per-layer inputs
// and AltUp; then final norm, head, per-layer table and AltUp projections. A spec flag that adds
// weights shifts every later draw.
inline Model build_model(const ModelSpec& spec) {
  WeightMaker make(spec.seed);
  Model model;
  model.family = spec.family;
  ModelConfig& c = model.config;
  c.hidden_size = spec.hidden;
  c.num_layers = spec.layers.size();
  c.num_attention_heads = spec.heads;
  c.num_kv_heads = spec.kv_heads;
  c.intermediate_size = spec.intermediate;
  c.vocab_size = spec.vocab;
  c.rope_theta = spec.rope_theta;
  c.head_dim = spec.head_dim;
  c.global_head_dim = spec.global_head_dim;
  c.sliding_window = spec.sliding_window;
  c.partial_rotary_factor = spec.partial_rotary_factor;
  model.gemma_norm = spec.gemma_norm;
  model.is_gemma4 = spec.is_gemma4;
  model.is_gemma3n = spec.is_gemma3n;
  model.gelu_ffn = spec.gelu_ffn;
  model.embed_scale = spec.embed_scale;
  model.final_logit_softcap = spec.softcap;

  ModelWeights& w = model.weights;
  const std::uint64_t h = spec.hidden;
  w.embed_tokens = LinearWeight{LinearKind::Plain, 0,
                                std::make_shared<const SharedArray<float>>(make.values(spec.vocab, h, 1.0f))};
  for (const LayerSpec& ls : spec.layers) {
    LayerWeights layer;
    layer.input_norm = make.norm(h, spec.gemma_norm);
    layer.pre_ffn_norm = make.norm(h, spec.gemma_norm);
    if (ls.four_norms) {
      layer.post_attn_norm = make.norm(h, spec.gemma_norm);
      layer.post_ffn_norm = make.norm(h, spec.gemma_norm);
    }
    if (ls.mixer != MixerSpec::Attention) {
      layer.mixer = recurrent_mixer(make, spec, ls);
    } else {
      layer.mixer = attention_weights(make, spec, ls);
    }
    if (ls.moe) {
      Moe moe;
      moe.router = make.linear(spec.experts, h);
      for (std::uint64_t e = 0; e < spec.experts; ++e) {
        const std::uint64_t inter = spec.intermediate + 4 * e;  // experts of their own widths
        moe.experts.push_back({make.linear(inter, h), make.linear(inter, h), make.linear(h, inter)});
      }
      moe.top_k = spec.top_k;
      moe.sigmoid_routing = spec.sigmoid_routing;
      layer.ffn = std::move(moe);
    } else {
      layer.ffn = Dense{make.linear(spec.intermediate, h), make.linear(spec.intermediate, h),
                        make.linear(h, spec.intermediate)};
    }
    layer.activation_sparsity = ls.sparsity;
    layer.layer_scalar = ls.layer_scalar;
    // Per-layer inputs need both these layer weights and the model-wide table built after the
    // loop.
    if (spec.ple_dim > 0) {
      layer.ple =
          LayerPleWeights{make.linear(spec.ple_dim, h), make.linear(h, spec.ple_dim), make.norm(h, spec.gemma_norm)};
    }
    if (spec.altup) {
      // Every other layer scales its output by one value instead of one per feature.
      const std::uint64_t scale_len = w.layers.size() % 2 == 0 ? h : 1;
      std::vector<float> scale = make.values(1, scale_len, 0.3f);
      for (float& v : scale) v += 1.0f;
      // Router of 4 outputs, router norm, 16 x 4 prediction coefficients, 4 x 4 correction
      // coefficients and the output scale, in the order altup_layer reads them.
      layer.altup = AltUpWeights{make.linear(4, h), make.norm(h, spec.gemma_norm), plain(make.values(16, 4, 0.4f)),
                                 plain(make.values(4, 4, 0.4f)), std::move(scale)};
      layer.laurel_weights = LaurelWeights{make.linear(spec.laurel_rank, h), make.linear(h, spec.laurel_rank),
                                           make.norm(h, spec.gemma_norm), spec.laurel_rank};
    }
    w.layers.push_back(std::move(layer));
  }
  w.final_norm = make.norm(h, spec.gemma_norm);
  w.lm_head = make.linear(spec.vocab, h);
  if (spec.ple_dim > 0) {
    // One row holds ple_dim values for each layer: 2 layers of ple_dim 8 give 16, and the table
    // has ple_vocab rows.
    const std::uint64_t packed = spec.ple_dim * spec.layers.size();
    w.ple = PleWeights{std::make_shared<const SharedArray<float>>(make.values(spec.ple_vocab, packed, 1.0f)),
                       make.linear(packed, h), make.norm(spec.ple_dim, false), spec.ple_dim};
  }
  if (spec.altup) {
    // Three extra streams make four in all, and the Reference enables AltUp only with exactly
    // three of each projection and is_gemma3n set.
    for (int k = 0; k < 3; ++k) w.altup_projections.push_back(make.linear(h, h));
    for (int k = 0; k < 3; ++k) w.altup_unembed_projections.push_back(make.linear(h, h));
  }
  return model;
}

// A prompt of n ordinary ids.
inline std::vector<std::uint32_t> prompt_of(std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  // Ids cycle through 5..34, so n = 32 ends with 5 and 6; no id is the stop id 0, and all fit the
  // default vocab of 40.
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>(5 + i % 30);
  return ids;
}

// Two attention layers of 4 key/value heads of 256 values: 16 KiB of cache a position.
inline Model wide_cache_model() {
  ModelSpec spec;
  spec.heads = 4;
  spec.kv_heads = 4;
  // The query width 4 x 256 = 1024 is far wider than hidden 16, and head_width finds 256 by
  // dividing it by the 4 heads.
  spec.layers = {LayerSpec{.head_dim = 256}, LayerSpec{.head_dim = 256}};
  return build_model(spec);
}

// Output head rows 3 and 4 of opposite sign: every logit but one of those two is 0, so the
// pick is 3 or 4 whatever the hidden state (0 only when the state sums to exactly 0).
inline Model model_picking_3_or_4(const ModelSpec& spec = {}) {
  Model model = build_model(spec);
  // The head is sized 40 x 16 regardless of spec, so it fits only specs that keep the default
  // vocab and hidden.
  std::vector<float> head(40 * 16, 0.0f);
  for (int j = 0; j < 16; ++j) {
    head[3 * 16 + j] = 1.0f;
    head[4 * 16 + j] = -1.0f;
  }
  model.weights.lm_head.data = std::make_shared<const SharedArray<float>>(std::move(head));
  return model;
}

// ---- The reference pass ----

using Vec = std::vector<double>;

inline const SharedArray<float>& data_of(const LinearWeight& w) { return *w.data; }

// y = W x for each row of x (rows of `in` values).
inline Vec ref_linear(const LinearWeight& weight, const Vec& x, std::uint64_t out, std::uint64_t in) {
  const SharedArray<float>& w = data_of(weight);
  const std::uint64_t rows = x.size() / in;
  Vec y(rows * out, 0.0);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t o = 0; o < out; ++o) {
      double sum = 0.0;
      for (std::uint64_t i = 0; i < in; ++i) sum += double(w[o * in + i]) * x[r * in + i];
      y[r * out + o] = sum;
    }
  }
  return y;
}

// Normalises each w.size()-long chunk of x by its root mean square with 1e-6 added to the mean
// square. With gemma the weight is applied as 1 + w. Example: x = {3, 4}, w = {1, 1} gives mean
// square 12.5, 1/sqrt(12.5) ≈ 0.283, so y ≈ {0.849, 1.131}.
inline Vec ref_norm(const Vec& x, const std::vector<float>& w, bool gemma) {
  const std::size_t n = w.size();
  Vec y(x.size());
  for (std::size_t start = 0; start < x.size(); start += n) {
    double squares = 0.0;
    for (std::size_t j = 0; j < n; ++j) squares += x[start + j] * x[start + j];
    const double inv = 1.0 / std::sqrt(squares / double(n) + 1e-6);
    for (std::size_t j = 0; j < n; ++j) y[start + j] = x[start + j] * inv * (gemma ? 1.0 + w[j] : double(w[j]));
  }
  return y;
}

inline double ref_gelu(double v) {
  // The tanh form of GELU.
  return 0.5 * v * (1.0 + std::tanh(0.7978845608 * (v + 0.044715 * v * v * v)));
}
inline double ref_sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Rotates `pairs` pairs (i, i + span / 2) of every head, frequencies from `dim`.
inline void ref_rotate(Vec& x, std::uint64_t head_dim, std::uint64_t span, std::uint64_t pairs, std::uint64_t dim,
                       std::uint64_t pos, double theta) {
  for (std::uint64_t head = 0; head < x.size() / head_dim; ++head) {
    double* v = x.data() + head * head_dim;
    for (std::uint64_t i = 0; i < pairs; ++i) {
      const double angle = double(pos) / std::pow(theta, double(2 * i) / double(dim));
      const double a = v[i], b = v[i + span / 2];
      v[i] = a * std::cos(angle) - b * std::sin(angle);
      v[i + span / 2] = a * std::sin(angle) + b * std::cos(angle);
    }
  }
}

inline double ref_silu(double v) { return v * ref_sigmoid(v); }

inline double mean_square(const Vec& x) {
  double sum = 0.0;
  for (double v : x) sum += v * v;
  return sum / double(x.size());
}

// An independent forward pass for comparison. Every Vec holds one layer's state, and that state
// grows or changes with each step call, so one Reference must see tokens in order.
class Reference {
 public:
  explicit Reference(const Model& model)
      : m_(model),
        keys_(model.weights.layers.size()),
        values_(model.weights.layers.size()),
        windows_(model.weights.layers.size()),
        memories_(model.weights.layers.size()) {}

  std::vector<float> step(std::uint32_t id) {
    const std::uint64_t h = m_.config.hidden_size;
    // Ids past the vocabulary wrap: id 45 with vocab 40 reads row 5.
    const std::uint64_t row = id % m_.config.vocab_size;
    const SharedArray<float>& table = data_of(m_.weights.embed_tokens);
    Vec x(h);
    for (std::uint64_t j = 0; j < h; ++j) x[j] = double(table[row * h + j]) * m_.embed_scale;
    const std::optional<Vec> ple = per_layer_inputs(id, x);
    // AltUp applies only to gemma3n models with exactly three projections in each direction; any
    // other model takes the plain layer loop.
    const bool altup = m_.is_gemma3n && m_.weights.altup_projections.size() == 3 &&
                       m_.weights.altup_unembed_projections.size() == 3;
    if (altup) {
      std::vector<Vec> streams = init_streams(x);
      for (std::size_t i = 0; i < m_.weights.layers.size(); ++i) altup_layer(i, streams, ple);
      x = unembed(streams);
    } else {
      for (std::size_t i = 0; i < m_.weights.layers.size(); ++i) layer(i, x, ple);
    }
    const Vec n = ref_norm(x, m_.weights.final_norm, m_.gemma_norm);
    Vec logits = ref_linear(m_.weights.lm_head, n, m_.config.vocab_size, h);
    if (m_.final_logit_softcap) {
      // Caps logits to the open range (-c, c) while keeping their order.
      for (double& v : logits) v = std::tanh(v / *m_.final_logit_softcap) * *m_.final_logit_softcap;
    }
    // Counted after all layers, so every rotation in this step uses the position before the
    // increment.
    ++position_;
    return std::vector<float>(logits.begin(), logits.end());
  }

  std::uint64_t position() const { return position_; }
  const Vec& keys(std::size_t layer) const { return keys_[layer]; }

 private:
  // A pre-norm residual layer: the mixer, then the feed-forward, each added to x after an optional
  // post-norm. Per-layer inputs are added only when the model and the layer both have them, and
  // layer_scalar then scales all of x, earlier layers' sums included.
  void layer(std::size_t i, Vec& x, const std::optional<Vec>& ple) {
    const LayerWeights& lw = m_.weights.layers[i];
    const std::uint64_t h = m_.config.hidden_size;
    Vec mixed = mixer(i, lw, ref_norm(x, lw.input_norm, m_.gemma_norm));
    if (lw.post_attn_norm) mixed = ref_norm(mixed, *lw.post_attn_norm, m_.gemma_norm);
    for (std::uint64_t j = 0; j < h; ++j) x[j] += mixed[j];
    Vec f = ffn(lw, ref_norm(x, lw.pre_ffn_norm, m_.gemma_norm));
    if (lw.post_ffn_norm) f = ref_norm(f, *lw.post_ffn_norm, m_.gemma_norm);
    for (std::uint64_t j = 0; j < h; ++j) x[j] += f[j];
    if (ple && lw.ple) {
      const Vec y = inject(i, x, *ple);
      for (std::uint64_t j = 0; j < h; ++j) x[j] += y[j];
    }
    if (lw.layer_scalar != 1.0f) {
      for (double& v : x) v *= lw.layer_scalar;
    }
  }

  // Dispatch on the variant; anything that is neither recurrent kind must be Attention, or
  // std::get throws.
  Vec mixer(std::size_t i, const LayerWeights& lw, const Vec& hn) {
    if (const auto* conv = std::get_if<ShortConv>(&lw.mixer)) return short_conv(i, *conv, hn);
    if (const auto* delta = std::get_if<GatedDeltaNet>(&lw.mixer)) return gated_delta(i, *delta, hn);
    return attention(i, std::get<Attention>(lw.mixer), hn);
  }

  // Depthwise causal convolution of one token; the layer's window keeps the last kernel - 1 inputs.
  Vec convolve(std::size_t i, const std::vector<float>& weight, std::uint64_t kernel, const Vec& in) {
    Vec& window = windows_[i];
    if (window.empty()) window.assign(in.size() * (kernel - 1), 0.0);
    Vec out(in.size());
    for (std::size_t c = 0; c < in.size(); ++c) {
      double acc = double(weight[c * kernel + kernel - 1]) * in[c];
      for (std::uint64_t t = 0; t + 1 < kernel; ++t) acc += double(weight[c * kernel + t]) * window[c * (kernel - 1) + t];
      out[c] = acc;
      if (kernel > 1) {
        for (std::uint64_t t = 0; t + 2 < kernel; ++t) window[c * (kernel - 1) + t] = window[c * (kernel - 1) + t + 1];
        window[c * (kernel - 1) + kernel - 2] = in[c];
      }
    }
    return out;
  }

  // Chunk 0 times chunk 2 goes into the convolution, and chunk 1 multiplies its output before
  // out_proj.
  Vec short_conv(std::size_t i, const ShortConv& sc, const Vec& hn) {
    const std::uint64_t h = m_.config.hidden_size;
    const Vec t = ref_linear(sc.in_proj, hn, 3 * h, h);
    Vec u(h);
    for (std::uint64_t j = 0; j < h; ++j) u[j] = t[j] * t[2 * h + j];
    const Vec c = convolve(i, sc.conv_weight, sc.conv_kernel, u);
    Vec y(h);
    for (std::uint64_t j = 0; j < h; ++j) y[j] = t[h + j] * c[j];
    return ref_linear(sc.out_proj, y, h, h);
  }

  // Uses num_v_heads for both query/key and value heads, so it assumes equal counts. q, k and v
  // pass through the convolution and SiLU, and z, the last vd outputs of in_proj, gates the normed
  // result. Per head: beta = sigmoid(b), decay = exp(-exp(A_log) softplus(a + dt_bias)), S = decay
  // S, then S += beta k (v - S^T k), and the output is S^T q / sqrt(dk).
  Vec gated_delta(std::size_t i, const GatedDeltaNet& g, const Vec& hn) {
    const std::uint64_t h = m_.config.hidden_size;
    const std::uint64_t n = g.num_v_heads, dk = g.head_k_dim, dv = g.head_v_dim;
    const std::uint64_t kd = n * dk, vd = n * dv;
    const Vec t = ref_linear(g.in_proj, hn, 2 * (kd + vd), h);
    Vec c = convolve(i, g.conv_weight, g.conv_kernel, Vec(t.begin(), t.begin() + 2 * kd + vd));
    for (double& v : c) v = ref_silu(v);
    const Vec ba = ref_linear(g.in_proj_ba, hn, 2 * n, h);
    Vec& memory = memories_[i];
    if (memory.empty()) memory.assign(n * dk * dv, 0.0);
    Vec o(vd);
    for (std::uint64_t head = 0; head < n; ++head) {
      const double beta = ref_sigmoid(ba[head]);
      // In double, exp(100) stays finite, so softplus needs no cutoff for inputs of this size.
      const double decay = std::exp(-std::exp(double(g.A_log[head])) * std::log1p(std::exp(ba[n + head] + g.dt_bias[head])));
      Vec q(c.begin() + head * dk, c.begin() + (head + 1) * dk);
      Vec k(c.begin() + kd + head * dk, c.begin() + kd + (head + 1) * dk);
      const double* v = c.data() + 2 * kd + head * dv;
      for (Vec* u : {&q, &k}) {
        // This is the L2 length with 1e-6 inside the root: mean square times dk is the sum of
        // squares.
        const double len = std::sqrt(mean_square(*u) * double(dk) + 1e-6);
        for (double& e : *u) e /= len;
      }
      double* s = memory.data() + head * dk * dv;  // dk x dv
      for (std::uint64_t e = 0; e < dk * dv; ++e) s[e] *= decay;
      // Each column l is read and then updated from its own old entries only, so the order of
      // columns does not change the result.
      for (std::uint64_t l = 0; l < dv; ++l) {
        double read = 0.0;
        for (std::uint64_t m = 0; m < dk; ++m) read += s[m * dv + l] * k[m];
        for (std::uint64_t m = 0; m < dk; ++m) s[m * dv + l] += (v[l] - read) * beta * k[m];
      }
      for (std::uint64_t l = 0; l < dv; ++l) {
        double out = 0.0;
        for (std::uint64_t m = 0; m < dk; ++m) out += s[m * dv + l] * q[m];
        o[head * dv + l] = out / std::sqrt(double(dk));
      }
    }
    // g.norm has dv weights, so this normalises each head's dv outputs separately.
    o = ref_norm(o, g.norm, false);
    Vec y(vd);
    for (std::uint64_t j = 0; j < vd; ++j) y[j] = o[j] * ref_silu(t[2 * kd + vd + j]);
    return ref_linear(g.out_proj, y, h, vd);
  }

  // Position-major, then layer, then feature: (L x ple_dim) values for the token.
  std::optional<Vec> per_layer_inputs(std::uint32_t id, const Vec& x) const {
    if (!m_.weights.ple) return std::nullopt;
    const PleWeights& ple = *m_.weights.ple;
    const std::uint64_t h = m_.config.hidden_size;
    const std::uint64_t packed = ple.ple_dim * m_.weights.layers.size();
    const std::uint64_t row = id % (ple.table->size() / packed);
    Vec q = ref_linear(ple.projection, x, packed, h);
    for (double& v : q) v /= std::sqrt(double(h));
    q = ref_norm(q, ple.projection_norm, false);
    for (std::uint64_t k = 0; k < packed; ++k) {
      q[k] = (q[k] + double((*ple.table)[row * packed + k]) * std::sqrt(double(ple.ple_dim))) / std::sqrt(2.0);
    }
    return q;
  }

  // Layer i takes its own d-wide slice of the packed inputs, gated by GELU of a projection of x,
  // then projects back to h and post-norms.
  Vec inject(std::size_t i, const Vec& x, const Vec& inputs) const {
    const LayerPleWeights& lp = *m_.weights.layers[i].ple;
    const std::uint64_t h = m_.config.hidden_size, d = m_.weights.ple->ple_dim;
    const Vec g = ref_linear(lp.gate, x, d, h);
    Vec s(d);
    for (std::uint64_t j = 0; j < d; ++j) s[j] = ref_gelu(g[j]) * inputs[i * d + j];
    return ref_norm(ref_linear(lp.proj, s, h, d), lp.post_norm, m_.gemma_norm);
  }

  // p scaled to the root mean square of `like`, the mean square of p floored at 1e-5.
  static Vec match_magnitude(Vec p, const Vec& like) {
    // The floor keeps an all-zero p from dividing by zero; it then stays zero.
    const double scale = std::sqrt(mean_square(like)) / std::sqrt(std::max(mean_square(p), 1e-5));
    for (double& v : p) v *= scale;
    return p;
  }

  // Stream 0 is x itself, and each projection gives another stream rescaled to x's magnitude.
  std::vector<Vec> init_streams(const Vec& x) const {
    const std::uint64_t h = m_.config.hidden_size;
    std::vector<Vec> streams = {x};
    for (const LinearWeight& w : m_.weights.altup_projections) {
      streams.push_back(match_magnitude(ref_linear(w, x, h, h), x));
    }
    return streams;
  }

  // Normalises, divides by h, routes to 4 values and applies tanh, so each value lies in (-1, 1).
  Vec modalities(const AltUpWeights& a, const Vec& v) const {
    const std::uint64_t h = m_.config.hidden_size;
    Vec n = ref_norm(v, a.router_norm, m_.gemma_norm);
    for (double& e : n) e /= double(h);
    Vec m = ref_linear(a.router, n, 4, h);
    for (double& e : m) e = std::tanh(e);
    return m;
  }

  // Requires an Attention mixer and both AltUp and Laurel weights on the layer, or the get and
  // dereferences fail. Stream 0 is the active one: only its prediction runs through attention,
  // Laurel and the feed-forward. Its change from the prediction then corrects all four streams.
  void altup_layer(std::size_t i, std::vector<Vec>& streams, const std::optional<Vec>& ple) {
    const LayerWeights& lw = m_.weights.layers[i];
    const AltUpWeights& a = *lw.altup;
    const LaurelWeights& lr = *lw.laurel_weights;
    const std::uint64_t h = m_.config.hidden_size;
    // Predict every stream from all four.
    const Vec coefs = ref_linear(a.prediction_coefs, modalities(a, streams[0]), 16, 4);
    // p starts as a copy, so each stream keeps itself plus its coefficient-weighted mix:
    // coefficient j * 4 + k weighs stream k into prediction j.
    std::vector<Vec> p = streams;
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::uint64_t e = 0; e < h; ++e) {
        for (std::size_t k = 0; k < 4; ++k) p[j][e] += coefs[j * 4 + k] * streams[k][e];
      }
    }
    const Vec hn = ref_norm(p[0], lw.input_norm, m_.gemma_norm);
    Vec laurel = ref_norm(ref_linear(lr.linear_right, ref_linear(lr.linear_left, hn, lr.rank, h), h, lr.rank),
                          lr.post_laurel_norm, m_.gemma_norm);
    // The low-rank Laurel branch keeps a residual of the normed input.
    for (std::uint64_t e = 0; e < h; ++e) laurel[e] += hn[e];
    Vec attn = attention(i, std::get<Attention>(lw.mixer), hn);
    if (lw.post_attn_norm) attn = ref_norm(attn, *lw.post_attn_norm, m_.gemma_norm);
    Vec u(h);
    // Attention and Laurel are summed with the prediction and divided by sqrt(2), before the
    // feed-forward residual.
    for (std::uint64_t e = 0; e < h; ++e) u[e] = (p[0][e] + attn[e] + laurel[e]) / std::sqrt(2.0);
    Vec f = ffn(lw, ref_norm(u, lw.pre_ffn_norm, m_.gemma_norm));
    if (lw.post_ffn_norm) f = ref_norm(f, *lw.post_ffn_norm, m_.gemma_norm);
    for (std::uint64_t e = 0; e < h; ++e) u[e] += f[e];
    // Correct every prediction by the innovation of the active one.
    const Vec k = ref_linear(a.correction_coefs, modalities(a, u), 4, 4);
    for (std::size_t j = 0; j < 4; ++j) {
      // Stream j becomes its prediction plus the innovation u - p[0] times k[j] + 1, so a
      // correction coefficient of 0 passes the innovation through whole.
      for (std::uint64_t e = 0; e < h; ++e) streams[j][e] = p[j][e] + (u[e] - p[0][e]) * (k[j] + 1.0);
    }
    // Per-layer inputs come from the scaled corrected stream 0 and are added to streams 1 to 3
    // only.
    if (ple && lw.ple) {
      Vec scaled = streams[0];
      const std::vector<float>& scale = a.correct_output_scale;
      for (std::uint64_t e = 0; e < h; ++e) scaled[e] *= scale.size() == 1 ? scale[0] : scale[e];
      const Vec y = inject(i, scaled, *ple);
      for (std::size_t j = 1; j < 4; ++j) {
        for (std::uint64_t e = 0; e < h; ++e) streams[j][e] += y[e];
      }
    }
  }

  // Averages stream 0 with the three extra streams, each projected back and rescaled to stream 0's
  // magnitude.
  Vec unembed(const std::vector<Vec>& streams) const {
    const std::uint64_t h = m_.config.hidden_size;
    Vec out = streams[0];
    for (std::size_t i = 0; i < 3; ++i) {
      const Vec q = match_magnitude(ref_linear(m_.weights.altup_unembed_projections[i], streams[i + 1], h, h), streams[0]);
      for (std::uint64_t e = 0; e < h; ++e) out[e] += q[e];
    }
    for (double& v : out) v /= 4.0;
    return out;
  }

  // Takes head_dim, or global_head_dim on full layers when it is set, but only if width times
  // heads equals q_dim. Otherwise it divides: q_dim 1024 over 4 heads gives 256.
  std::uint64_t head_width(const Attention& a, std::uint64_t q_dim) const {
    const ModelConfig& c = m_.config;
    std::optional<std::uint64_t> width = c.head_dim;
    if (a.kind == AttentionKind::Full && c.global_head_dim) width = c.global_head_dim;
    if (width && *width * c.num_attention_heads == q_dim) return *width;
    return q_dim / c.num_attention_heads;
  }

  // Gemma 4 is checked first. Partial rotation on full layers turns floor(f d / 2) pairs with
  // frequencies from d at theta 1e6; otherwise all d / 2 pairs turn, at 1e6 on full layers and 1e4
  // on sliding ones.
  void rotate(Vec& x, AttentionKind kind, std::uint64_t d) const {
    const ModelConfig& c = m_.config;
    const bool full = kind == AttentionKind::Full;
    const std::string_view family = m_.family;
    if (m_.is_gemma4) {
      const float f = c.partial_rotary_factor.value_or(1.0f);
      if (full && f > 0.0f && f < 1.0f) {
        ref_rotate(x, d, d, std::uint64_t(f * float(d) * 0.5f), d, position_, 1000000.0);
      } else {
        ref_rotate(x, d, d, d / 2, d, position_, full ? 1000000.0 : 10000.0);
      }
      return;
    }
    if (family.find("gemma-3-") != std::string_view::npos || m_.is_gemma3n) {
      // Sliding layers use 1e4; full layers use the config theta, except that a value within 0.5
      // of 10000 is replaced by 1e6.
      const double theta = !full ? 10000.0 : std::fabs(c.rope_theta - 10000.0f) < 0.5f ? 1000000.0 : c.rope_theta;
      ref_rotate(x, d, d, d / 2, d, position_, theta);
      return;
    }
    if (family.find("qwen3.5") != std::string_view::npos) {
      const float f = c.partial_rotary_factor.value_or(0.25f);
      // The rotary width rounds down to even. d 256 with f 0.25 gives 64, so 32 pairs turn over
      // the first 64 features. d 4 gives r = 1, below 2, so the head falls through to full
      // rotation.
      const std::uint64_t r = std::uint64_t(float(d) * f);
      const std::uint64_t rotary = r & ~std::uint64_t{1};
      if (f > 0.0f && f < 1.0f && r >= 2 && rotary < d) {
        ref_rotate(x, d, rotary, rotary / 2, rotary, position_, c.rope_theta);
        return;
      }
    }
    ref_rotate(x, d, d, d / 2, d, position_, c.rope_theta);
  }

  Vec attention(std::size_t i, const Attention& a, const Vec& hn) {
    const ModelConfig& c = m_.config;
    const std::uint64_t h = c.hidden_size;
    // The query width is taken from o_proj's input width, not from the config.
    const std::uint64_t o_in = data_of(a.o_proj).size() / h;
    const std::uint64_t q_dim = o_in;
    const std::uint64_t d = head_width(a, q_dim);
    const std::uint64_t heads = c.num_attention_heads, kv_heads = c.num_kv_heads, kv_dim = kv_heads * d;
    Vec q_all = ref_linear(a.q_proj, hn, a.gated_query ? 2 * q_dim : q_dim, h);
    Vec q(q_dim), gate(q_dim);
    for (std::uint64_t head = 0; head < heads; ++head) {
      for (std::uint64_t j = 0; j < d; ++j) {
        // Gated queries are laid out per head as d query values followed by d gate values.
        q[head * d + j] = a.gated_query ? q_all[head * 2 * d + j] : q_all[head * d + j];
        if (a.gated_query) gate[head * d + j] = q_all[head * 2 * d + d + j];
      }
    }
    if (a.q_norm) q = ref_norm(q, *a.q_norm, m_.gemma_norm);
    rotate(q, a.kind, d);
    std::size_t source = i;
    if (a.k_proj) {
      Vec k = ref_linear(*a.k_proj, hn, kv_dim, h);
      Vec v = ref_linear(*a.v_proj, hn, kv_dim, h);
      if (a.k_norm) k = ref_norm(k, *a.k_norm, m_.gemma_norm);
      rotate(k, a.kind, d);
      if (a.v_norm) {
        v = ref_norm(v, *a.v_norm, m_.gemma_norm);
      } else if (m_.is_gemma4 || m_.is_gemma3n) {
        // Without a weight, Gemma 4 and 3n values still get a unit-weight RMS norm per head.
        v = ref_norm(v, std::vector<float>(d, 1.0f), false);
      }
      keys_[i].insert(keys_[i].end(), k.begin(), k.end());
      values_[i].insert(values_[i].end(), v.begin(), v.end());
      // The slot indexed by the attention kind records this layer as the latest producer. A later
      // non-producing layer of that kind reads this cache, which already holds the current
      // position.
      producer_[std::size_t(a.kind)] = i;
    } else {
      // value() throws if no earlier layer of this kind has produced keys.
      source = producer_[std::size_t(a.kind)].value();
    }
    const Vec& keys = keys_[source];
    const Vec& values = values_[source];
    const std::uint64_t positions = keys.size() / kv_dim;
    std::uint64_t first = 0;
    if (a.kind == AttentionKind::Sliding && c.sliding_window && *c.sliding_window > 0 &&
        positions > *c.sliding_window) {
      // Sliding layers keep the newest window positions: 10 cached with window 4 gives first 6, so
      // positions 6 to 9 are read.
      first = positions - *c.sliding_window;
    }
    const double scale = (m_.is_gemma4 || m_.is_gemma3n) ? 1.0 : 1.0 / std::sqrt(double(d));
    Vec out(q_dim, 0.0);
    for (std::uint64_t head = 0; head < heads; ++head) {
      // Grouped heads: with 4 heads and 2 key/value heads, heads 0 and 1 read group 0 and heads 2
      // and 3 read group 1.
      const std::uint64_t g = head / (heads / kv_heads);
      Vec scores;
      for (std::uint64_t p = first; p < positions; ++p) {
        double s = 0.0;
        for (std::uint64_t j = 0; j < d; ++j) s += q[head * d + j] * keys[p * kv_dim + g * d + j];
        scores.push_back(s * scale);
      }
      const double top = *std::max_element(scores.begin(), scores.end());
      double sum = 0.0;
      // Subtracting the top score before exp keeps the softmax finite; the weights are normalised
      // by sum below.
      for (double& s : scores) sum += (s = std::exp(s - top));
      for (std::uint64_t p = first; p < positions; ++p) {
        for (std::uint64_t j = 0; j < d; ++j) {
          out[head * d + j] += scores[p - first] / sum * values[p * kv_dim + g * d + j];
        }
      }
    }
    if (a.gated_query) {
      for (std::uint64_t j = 0; j < q_dim; ++j) out[j] *= ref_sigmoid(gate[j]);
    }
    return ref_linear(a.o_proj, out, h, q_dim);
  }

  Vec dense(const LinearWeight& gate, const LinearWeight& up, const LinearWeight& down, const Vec& x, bool gelu,
            float sparsity) const {
    const std::uint64_t h = m_.config.hidden_size;
    // The intermediate width comes from the gate's size, so experts of different widths all work.
    const std::uint64_t inter = data_of(gate).size() / h;
    Vec g = ref_linear(gate, x, inter, h);
    if (sparsity > 0.0f) {
      // Within 0.02 of 0.95 the constant is used as is; otherwise it is scaled by sparsity / 0.95,
      // clamped to [0, 4]: sparsity 0.475 halves it.
      const double z = std::fabs(sparsity - 0.95f) < 0.02f ? 1.6448538 : std::clamp(sparsity / 0.95, 0.0, 4.0) * 1.6448538;
      const double mean = std::accumulate(g.begin(), g.end(), 0.0) / double(inter);
      double var = 0.0;
      for (double v : g) var += (v - mean) * (v - mean);
      const double cutoff = mean + std::sqrt(var / double(inter)) * z;
      // The gate keeps only what exceeds mean plus z standard deviations, shifted down to start at
      // 0.
      for (double& v : g) v = std::max(v - cutoff, 0.0);
    }
    const Vec u = ref_linear(up, x, inter, h);
    Vec a(inter);
    // GELU when gelu is set, otherwise SiLU written as sigmoid(g) times g, multiplied by the up
    // projection.
    for (std::uint64_t j = 0; j < inter; ++j) a[j] = (gelu ? ref_gelu(g[j]) : ref_sigmoid(g[j]) * g[j]) * u[j];
    return ref_linear(down, a, h, inter);
  }

  Vec ffn(const LayerWeights& lw, const Vec& x) const {
    if (const auto* d = std::get_if<Dense>(&lw.ffn)) return dense(d->gate, d->up, d->down, x, m_.gelu_ffn, lw.activation_sparsity);
    // Experts always use SiLU without sparsity, whatever gelu_ffn and the layer's sparsity say.
    const Moe& moe = std::get<Moe>(lw.ffn);
    const std::uint64_t experts = moe.experts.size();
    const Vec logits = ref_linear(moe.router, x, experts, m_.config.hidden_size);
    Vec p(experts);
    if (moe.sigmoid_routing) {
      for (std::uint64_t e = 0; e < experts; ++e) p[e] = ref_sigmoid(logits[e]);
    } else {
      const double top = *std::max_element(logits.begin(), logits.end());
      double sum = 0.0;
      for (std::uint64_t e = 0; e < experts; ++e) sum += (p[e] = std::exp(logits[e] - top));
      for (double& v : p) v /= sum;
    }
    std::vector<std::uint64_t> order(experts);
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps the lower index first on equal scores, so ties pick the same experts each
    // time.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return p[a] > p[b]; });
    order.resize(std::min<std::uint64_t>(moe.top_k, experts));
    double kept = 0.0;
    for (auto e : order) kept += p[e];
    Vec out(m_.config.hidden_size, 0.0);
    for (auto e : order) {
      const ExpertWeights& ex = moe.experts[e];
      const Vec y = dense(ex.gate, ex.up, ex.down, x, false, 0.0f);
      // Weights renormalise over the kept experts: p {0.5, 0.3, 0.2} with top 2 gives 0.625 and
      // 0.375.
      for (std::size_t j = 0; j < out.size(); ++j) out[j] += y[j] * (p[e] / kept);
    }
    return out;
  }

  const Model& m_;
  // Per layer, position-major: each producing step appends kv_dim rotated keys, and values_
  // mirrors it.
  std::vector<Vec> keys_;
  std::vector<Vec> values_;
  std::vector<Vec> windows_;   // convolution windows, channel-major
  std::vector<Vec> memories_;  // Gated DeltaNet matrices, head-major, dk x dv each
  // Indexed by AttentionKind cast to size_t, one slot per kind, empty until a layer of that kind
  // produces.
  std::array<std::optional<std::size_t>, 2> producer_{};
  std::uint64_t position_ = 0;
};

inline std::uint32_t argmax(const std::vector<float>& logits) {
  // Ties go to the lowest id; an empty vector gives 0.
  return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The ids greedy decoding picks from the reference after the prompt: at most `limit`, ending
// before id 0 (the stop id of a model without a tokenizer).
inline std::vector<std::uint32_t> reference_greedy(Reference& reference, std::span<const std::uint32_t> prompt,
                                                   std::size_t limit) {
  // An empty prompt leaves logits empty, so argmax gives 0 and nothing is picked.
  std::vector<float> logits;
  for (std::uint32_t id : prompt) logits = reference.step(id);
  std::vector<std::uint32_t> picked;
  while (picked.size() < limit) {
    const std::uint32_t id = argmax(logits);
    if (id == 0) break;
    picked.push_back(id);
    // No step after the last pick, because those logits would never be read.
    if (picked.size() < limit) logits = reference.step(id);
  }
  return picked;
}

// Close in absolute terms for small values, relative for large ones.
inline void expect_close(std::span<const float> got, std::span<const float> want, double tolerance,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t j = 0; j < got.size(); ++j) {
    // Tolerance 1e-3 allows 1e-3 for want 0.2 but 0.05 for want 50.
    ASSERT_NEAR(got[j], want[j], tolerance * std::max(1.0, std::fabs(double(want[j])))) << what << " at " << j;
  }
}

}  // namespace vemo::runtime_test
