#include "vemo/inference/recurrent_mixers.hpp"

#include <cmath>
#include <optional>
#include <variant>

#include "vemo/inference/layer_primitives.hpp"
#include "vemo/kernel/ops/norm.hpp"
#include "vemo/kernel/ops/recurrent.hpp"

namespace vemo {
namespace {

template <typename Mixer>
const Mixer* mixer_of(const Model& model, std::uint64_t layer) {
  if (layer >= model.weights.layers.size()) return nullptr;
  return std::get_if<Mixer>(&model.weights.layers[layer].mixer);
}

std::optional<std::vector<float>>* state_entry(std::vector<std::optional<std::vector<float>>>& states,
                                               std::uint64_t layer) {
  if (layer >= states.size() || !states[layer]) return nullptr;
  return &states[layer];
}

// The windows advance one token per call: several rows at once would be taken as one.
Status check_one_row(std::span<const float> h, std::uint64_t hidden, const char* mixer) {
  if (h.size() != hidden) {
    return fail(ErrorKind::ShapeMismatch, "{} mixer takes one position of {} values, got {}", mixer, hidden,
                h.size());
  }
  return {};
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }

// Softplus: above 20 the exponential is not evaluated; a NaN takes the logarithmic form.
float softplus(float s) { return s > 20.0f ? s : std::log(std::exp(s) + 1.0f); }

}  // namespace

Result<std::vector<float>> short_conv_mixer(const Model& model, DecodeState& state, std::uint64_t layer,
                                            std::span<const float> h) {
  const ShortConv* conv = mixer_of<ShortConv>(model, layer);
  if (!conv) return fail(ErrorKind::Format, "layer {} has no short-convolution mixer", layer);
  const std::uint64_t hidden = model.config.hidden_size;
  if (Status s = check_one_row(h, hidden, "short-convolution"); !s) return fail(std::move(s.error()));
  // Input projection: 3h values, in_gate | out_gate | x_in.
  Result<std::vector<float>> t = dispatch_linear(model, conv->in_proj, h, 3 * hidden, hidden, LinearSlot::Mixer);
  if (!t) return t;
  const float* in_gate = t->data();
  const float* out_gate = t->data() + hidden;
  const float* x_in = t->data() + 2 * hidden;
  // Gated input: in_gate * x_in.
  std::vector<float> u(hidden);
  for (std::uint64_t j = 0; j < hidden; ++j) u[j] = in_gate[j] * x_in[j];
  // The layer's convolution state, h x (conv_kernel - 1).
  std::optional<std::vector<float>>* window = state_entry(state.conv_state, layer);
  if (!window) return fail(ErrorKind::ShapeMismatch, "missing conv state");
  // Short convolution; every channel's window shifts by one.
  Result<std::vector<float>> convolved = short_conv_step(u, conv->conv_weight, **window, hidden, conv->conv_kernel);
  if (!convolved) return convolved;
  // Output gate: out_gate * convolved.
  std::vector<float> y(hidden);
  for (std::uint64_t j = 0; j < hidden; ++j) y[j] = out_gate[j] * (*convolved)[j];
  // Output projection, h x h.
  return dispatch_linear(model, conv->out_proj, y, hidden, hidden, LinearSlot::Mixer);
}

Result<std::vector<float>> gated_delta_mixer(const Model& model, DecodeState& state, std::uint64_t layer,
                                             std::span<const float> h) {
  const GatedDeltaNet* net = mixer_of<GatedDeltaNet>(model, layer);
  if (!net) return fail(ErrorKind::Format, "layer {} has no Gated DeltaNet mixer", layer);
  const std::uint64_t hidden = model.config.hidden_size;
  if (Status s = check_one_row(h, hidden, "Gated DeltaNet"); !s) return fail(std::move(s.error()));
  const std::uint64_t kd = net->num_k_heads * net->head_k_dim;
  const std::uint64_t vd = net->num_v_heads * net->head_v_dim;
  const std::uint64_t conv_dim = 2 * kd + vd;
  const std::uint64_t n_v = net->num_v_heads;
  // Input projection: 2(kd + vd) values.
  Result<std::vector<float>> t = dispatch_linear(model, net->in_proj, h, 2 * (kd + vd), hidden, LinearSlot::Mixer);
  if (!t) return t;
  // Split: q, k and v (kd, kd, vd) lie side by side at the front, z (vd) after them.
  const std::span<const float> qkv = std::span<const float>(*t).first(conv_dim);
  std::span<float> z = std::span<float>(*t).subspan(conv_dim, vd);
  std::optional<std::vector<float>>* window = state_entry(state.conv_state, layer);
  if (!window) return fail(ErrorKind::ShapeMismatch, "missing delta conv state");
  // Short convolution of q, k and v; the windows shift in place.
  Result<std::vector<float>> cv = short_conv_step(qkv, net->conv_weight, **window, conv_dim, net->conv_kernel);
  if (!cv) return cv;
  // SiLU of the convolved channels.
  for (float& v : *cv) v = silu(v);
  // The convolved q (kd), k (kd) and v (vd).
  const std::span<const float> conv_out = *cv;
  const std::span<const float> q = conv_out.subspan(0, kd);
  const std::span<const float> k = conv_out.subspan(kd, kd);
  const std::span<const float> v = conv_out.subspan(2 * kd, vd);
  // Write-strength and decay inputs: 2 x n_v values, b then a.
  Result<std::vector<float>> ba = dispatch_linear(model, net->in_proj_ba, h, 2 * n_v, hidden, LinearSlot::Mixer);
  if (!ba) return ba;
  const float* b = ba->data();
  const float* a = ba->data() + n_v;
  // Per-head write strength beta and decay g.
  if (net->A_log.size() != n_v || net->dt_bias.size() != n_v) {
    return fail(ErrorKind::ShapeMismatch, "DeltaNet A_log/dt_bias len {}/{} != num_v_heads {}", net->A_log.size(),
                net->dt_bias.size(), n_v);
  }
  std::vector<float> beta(n_v), g(n_v);
  for (std::uint64_t j = 0; j < n_v; ++j) {
    beta[j] = 1.0f / (1.0f + std::exp(-b[j]));
    const float sp = softplus(a[j] + net->dt_bias[j]);
    g[j] = std::exp(-std::exp(net->A_log[j]) * sp);
  }
  // Key and value head counts must be equal.
  if (net->num_v_heads != net->num_k_heads) {
    return fail(ErrorKind::Unsupported, "DeltaNet GQA (n_v != n_k) not implemented");
  }
  // The layer's recurrent matrices, n_v x dk x dv.
  std::optional<std::vector<float>>* memory = state_entry(state.recurrent_state, layer);
  if (!memory) return fail(ErrorKind::ShapeMismatch, "missing delta recurrent state");
  // Gated DeltaNet step: vd values out.
  Result<std::vector<float>> o = gated_delta_step(GatedDeltaArgs{.q = q,
                                                                 .k = k,
                                                                 .v = v,
                                                                 .g = g,
                                                                 .beta = beta,
                                                                 .state = **memory,
                                                                 .heads = n_v,
                                                                 .dk = net->head_k_dim,
                                                                 .dv = net->head_v_dim});
  if (!o) return o;
  // Output norm, always the plain form.
  o = rms_norm(*o, net->norm, NORM_EPS);
  if (!o) return o;
  // Output gate, SiLU of z.
  std::vector<float> y(vd);
  for (std::uint64_t j = 0; j < vd; ++j) {
    z[j] = silu(z[j]);
    y[j] = (*o)[j] * z[j];
  }
  // Output projection, h x vd.
  return dispatch_linear(model, net->out_proj, y, hidden, vd, LinearSlot::Mixer);
}

}  // namespace vemo
