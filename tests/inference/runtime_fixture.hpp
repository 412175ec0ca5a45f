#pragma once

// Tiny random models built straight into a Model record, and an independent reference of the
// forward pass written with plain loops in double precision, step by step as the model's
// layers are defined (embedding, norms, rotary modes, grouped attention with shared caches and
// windows, gated queries, dense and expert blocks, soft-cap).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo::runtime_test {

struct LayerSpec {
  AttentionKind kind = AttentionKind::Full;
  std::uint64_t head_dim = 4;  // this layer's head width
  bool produces_kv = true;     // false: reads the latest producer of its kind
  bool gated = false;
  bool qk_norm = false;
  bool v_norm_weight = false;
  bool four_norms = false;  // post-mixer and post-feed-forward norms
  float layer_scalar = 1.0f;
  bool moe = false;
  float sparsity = 0.0f;
};

struct ModelSpec {
  std::string_view family = "qwen/qwen3-0.6b";
  std::uint64_t hidden = 16;
  std::uint64_t vocab = 40;
  std::uint64_t heads = 4;
  std::uint64_t kv_heads = 2;
  std::uint64_t intermediate = 24;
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
  std::uint64_t experts = 3;
  std::uint64_t top_k = 2;
  bool sigmoid_routing = false;
  std::uint64_t seed = 1;
  std::vector<LayerSpec> layers = {LayerSpec{}, LayerSpec{}};
};

class WeightMaker {
 public:
  explicit WeightMaker(std::uint64_t seed) : seed_(seed * 1000) {}

  std::vector<float> values(std::uint64_t rows, std::uint64_t cols, float scale) {
    return tools::random_matrix(rows, cols, ++seed_, scale);
  }
  LinearWeight linear(std::uint64_t out, std::uint64_t in) {
    const float scale = 1.5f / std::sqrt(static_cast<float>(in));
    return LinearWeight{LinearKind::Plain, 0, std::make_shared<const std::vector<float>>(values(out, in, scale))};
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
                                std::make_shared<const std::vector<float>>(make.values(spec.vocab, h, 1.0f))};
  for (const LayerSpec& ls : spec.layers) {
    LayerWeights layer;
    layer.input_norm = make.norm(h, spec.gemma_norm);
    layer.pre_ffn_norm = make.norm(h, spec.gemma_norm);
    if (ls.four_norms) {
      layer.post_attn_norm = make.norm(h, spec.gemma_norm);
      layer.post_ffn_norm = make.norm(h, spec.gemma_norm);
    }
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
    layer.mixer = std::move(attn);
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
    w.layers.push_back(std::move(layer));
  }
  w.final_norm = make.norm(h, spec.gemma_norm);
  w.lm_head = make.linear(spec.vocab, h);
  return model;
}

// ---- The reference pass ----

using Vec = std::vector<double>;

inline const std::vector<float>& data_of(const LinearWeight& w) { return *w.data; }

// y = W x for each row of x (rows of `in` values).
inline Vec ref_linear(const LinearWeight& weight, const Vec& x, std::uint64_t out, std::uint64_t in) {
  const std::vector<float>& w = data_of(weight);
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

class Reference {
 public:
  explicit Reference(const Model& model)
      : m_(model), keys_(model.weights.layers.size()), values_(model.weights.layers.size()) {}

  std::vector<float> step(std::uint32_t id) {
    const std::uint64_t h = m_.config.hidden_size;
    const std::uint64_t row = id % m_.config.vocab_size;
    const std::vector<float>& table = data_of(m_.weights.embed_tokens);
    Vec x(h);
    for (std::uint64_t j = 0; j < h; ++j) x[j] = double(table[row * h + j]) * m_.embed_scale;
    for (std::size_t i = 0; i < m_.weights.layers.size(); ++i) layer(i, x);
    const Vec n = ref_norm(x, m_.weights.final_norm, m_.gemma_norm);
    Vec logits = ref_linear(m_.weights.lm_head, n, m_.config.vocab_size, h);
    if (m_.final_logit_softcap) {
      for (double& v : logits) v = std::tanh(v / *m_.final_logit_softcap) * *m_.final_logit_softcap;
    }
    ++position_;
    return std::vector<float>(logits.begin(), logits.end());
  }

  std::uint64_t position() const { return position_; }
  const Vec& keys(std::size_t layer) const { return keys_[layer]; }

 private:
  void layer(std::size_t i, Vec& x) {
    const LayerWeights& lw = m_.weights.layers[i];
    const std::uint64_t h = m_.config.hidden_size;
    Vec mixed = attention(i, std::get<Attention>(lw.mixer), ref_norm(x, lw.input_norm, m_.gemma_norm));
    if (lw.post_attn_norm) mixed = ref_norm(mixed, *lw.post_attn_norm, m_.gemma_norm);
    for (std::uint64_t j = 0; j < h; ++j) x[j] += mixed[j];
    Vec f = ffn(lw, ref_norm(x, lw.pre_ffn_norm, m_.gemma_norm));
    if (lw.post_ffn_norm) f = ref_norm(f, *lw.post_ffn_norm, m_.gemma_norm);
    for (std::uint64_t j = 0; j < h; ++j) x[j] += f[j];
    if (lw.layer_scalar != 1.0f) {
      for (double& v : x) v *= lw.layer_scalar;
    }
  }

  std::uint64_t head_width(const Attention& a, std::uint64_t q_dim) const {
    const ModelConfig& c = m_.config;
    std::optional<std::uint64_t> width = c.head_dim;
    if (a.kind == AttentionKind::Full && c.global_head_dim) width = c.global_head_dim;
    if (width && *width * c.num_attention_heads == q_dim) return *width;
    return q_dim / c.num_attention_heads;
  }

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
      const double theta = !full ? 10000.0 : std::fabs(c.rope_theta - 10000.0f) < 0.5f ? 1000000.0 : c.rope_theta;
      ref_rotate(x, d, d, d / 2, d, position_, theta);
      return;
    }
    if (family.find("qwen3.5") != std::string_view::npos) {
      const float f = c.partial_rotary_factor.value_or(0.25f);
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
    const std::uint64_t o_in = data_of(a.o_proj).size() / h;
    const std::uint64_t q_dim = o_in;
    const std::uint64_t d = head_width(a, q_dim);
    const std::uint64_t heads = c.num_attention_heads, kv_heads = c.num_kv_heads, kv_dim = kv_heads * d;
    Vec q_all = ref_linear(a.q_proj, hn, a.gated_query ? 2 * q_dim : q_dim, h);
    Vec q(q_dim), gate(q_dim);
    for (std::uint64_t head = 0; head < heads; ++head) {
      for (std::uint64_t j = 0; j < d; ++j) {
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
        v = ref_norm(v, std::vector<float>(d, 1.0f), false);
      }
      keys_[i].insert(keys_[i].end(), k.begin(), k.end());
      values_[i].insert(values_[i].end(), v.begin(), v.end());
      producer_[std::size_t(a.kind)] = i;
    } else {
      source = producer_[std::size_t(a.kind)].value();
    }
    const Vec& keys = keys_[source];
    const Vec& values = values_[source];
    const std::uint64_t positions = keys.size() / kv_dim;
    std::uint64_t first = 0;
    if (a.kind == AttentionKind::Sliding && c.sliding_window && *c.sliding_window > 0 &&
        positions > *c.sliding_window) {
      first = positions - *c.sliding_window;
    }
    const double scale = (m_.is_gemma4 || m_.is_gemma3n) ? 1.0 : 1.0 / std::sqrt(double(d));
    Vec out(q_dim, 0.0);
    for (std::uint64_t head = 0; head < heads; ++head) {
      const std::uint64_t g = head / (heads / kv_heads);
      Vec scores;
      for (std::uint64_t p = first; p < positions; ++p) {
        double s = 0.0;
        for (std::uint64_t j = 0; j < d; ++j) s += q[head * d + j] * keys[p * kv_dim + g * d + j];
        scores.push_back(s * scale);
      }
      const double top = *std::max_element(scores.begin(), scores.end());
      double sum = 0.0;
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
    const std::uint64_t inter = data_of(gate).size() / h;
    Vec g = ref_linear(gate, x, inter, h);
    if (sparsity > 0.0f) {
      const double z = std::fabs(sparsity - 0.95f) < 0.02f ? 1.6448538 : std::clamp(sparsity / 0.95, 0.0, 4.0) * 1.6448538;
      const double mean = std::accumulate(g.begin(), g.end(), 0.0) / double(inter);
      double var = 0.0;
      for (double v : g) var += (v - mean) * (v - mean);
      const double cutoff = mean + std::sqrt(var / double(inter)) * z;
      for (double& v : g) v = std::max(v - cutoff, 0.0);
    }
    const Vec u = ref_linear(up, x, inter, h);
    Vec a(inter);
    for (std::uint64_t j = 0; j < inter; ++j) a[j] = (gelu ? ref_gelu(g[j]) : ref_sigmoid(g[j]) * g[j]) * u[j];
    return ref_linear(down, a, h, inter);
  }

  Vec ffn(const LayerWeights& lw, const Vec& x) const {
    if (const auto* d = std::get_if<Dense>(&lw.ffn)) return dense(d->gate, d->up, d->down, x, m_.gelu_ffn, lw.activation_sparsity);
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
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return p[a] > p[b]; });
    order.resize(std::min<std::uint64_t>(moe.top_k, experts));
    double kept = 0.0;
    for (auto e : order) kept += p[e];
    Vec out(m_.config.hidden_size, 0.0);
    for (auto e : order) {
      const ExpertWeights& ex = moe.experts[e];
      const Vec y = dense(ex.gate, ex.up, ex.down, x, false, 0.0f);
      for (std::size_t j = 0; j < out.size(); ++j) out[j] += y[j] * (p[e] / kept);
    }
    return out;
  }

  const Model& m_;
  std::vector<Vec> keys_;
  std::vector<Vec> values_;
  std::array<std::optional<std::size_t>, 2> producer_{};
  std::uint64_t position_ = 0;
};

inline std::uint32_t argmax(const std::vector<float>& logits) {
  return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Close in absolute terms for small values, relative for large ones.
inline void expect_close(std::span<const float> got, std::span<const float> want, double tolerance,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t j = 0; j < got.size(); ++j) {
    ASSERT_NEAR(got[j], want[j], tolerance * std::max(1.0, std::fabs(double(want[j])))) << what << " at " << j;
  }
}

}  // namespace vemo::runtime_test
