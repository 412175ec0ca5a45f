#include "vemo/inference/layer_primitives.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "vemo/inference/profile.hpp"
#include "vemo/kernel/cuda.hpp"
#include "vemo/kernel/ops/dense.hpp"
#include "vemo/kernel/ops/norm.hpp"
#include "vemo/kernel/ops/rope.hpp"

namespace vemo {
namespace {

void add_linear_ms(const Model& model, LinearSlot slot, double ms) {
  if (slot == LinearSlot::Untimed) return;
  model.timings.update([&](GenerationTimings& timings) {
    switch (slot) {
      case LinearSlot::Mixer: timings.mixer_linear_ms += ms; break;
      case LinearSlot::FeedForward: timings.feed_forward_linear_ms += ms; break;
      case LinearSlot::LmHead: timings.lm_head_linear_ms += ms; break;
      case LinearSlot::Untimed: break;
    }
  });
}

Result<std::vector<float>> product(const Model& model, const LinearWeight& weight, std::span<const float> x,
                                   std::uint64_t out_features, std::uint64_t in_features) {
  const std::span<const float> w = weight_values(weight);
  if (weight.kind == LinearKind::Rotated) {
    return hdm_linear(x, w, out_features, in_features, true, weight.hadamard_seed);
  }
  if (model.use_cuda) {
    if (!model.cuda) return fail(ErrorKind::Unsupported, "compute=cuda but CudaContext missing");
    return model.cuda->linear(x, w, out_features, in_features);
  }
  return linear_parallel(x, w, out_features, in_features);
}

// head_dim x factor truncated toward zero; negative or NaN gives 0, too large the largest value.
std::uint64_t partial_width(std::uint64_t head_dim, float factor) {
  const float r = static_cast<float>(head_dim) * factor;
  if (!(r > 0.0f)) return 0;
  if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::span<const float> weight_values(const LinearWeight& weight) {
  if (!weight.data) return {};
  return *weight.data;
}

Result<std::vector<float>> dispatch_linear(const Model& model, const LinearWeight& weight, std::span<const float> x,
                                           std::uint64_t out_features, std::uint64_t in_features, LinearSlot slot) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<float>> y = product(model, weight, x, out_features, in_features);
  if (!y) return y;
  if (model.profile) add_linear_ms(model, slot, elapsed_ms(start));
  return y;
}

Result<std::vector<float>> norm_rows(bool gemma, std::span<const float> x, std::span<const float> w) {
  return gemma ? rms_norm_gemma(x, w, NORM_EPS) : rms_norm(x, w, NORM_EPS);
}

Status add_residual(const Model& model, std::vector<float>& x, std::span<const float> y,
                    const std::optional<std::vector<float>>& post_norm) {
  if (x.size() != y.size()) return fail(ErrorKind::ShapeMismatch, "residual length mismatch");
  if (!post_norm) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    return {};
  }
  Result<std::vector<float>> n = norm_rows(model.gemma_norm, y, *post_norm);
  if (!n) return fail(std::move(n.error()));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += (*n)[i];
  return {};
}

Status rope_token(std::span<float> x, std::uint64_t head_dim, std::uint64_t position, float theta, RopeMode mode,
                  float factor) {
  switch (mode) {
    case RopeMode::Standard: return rope_half(x, head_dim, position, theta);
    case RopeMode::Partial: {
      const std::uint64_t r = partial_width(head_dim, factor);
      const std::uint64_t rotary = r & ~std::uint64_t{1};
      if (r < 2 || rotary >= head_dim) return rope_half(x, head_dim, position, theta);
      return rope_half_partial(x, head_dim, rotary, position, theta);
    }
    default: return rope_half_proportional(x, head_dim, factor, position, theta);
  }
}

Status rope_sequence(std::span<float> x, std::uint64_t rows, std::uint64_t row_len, std::uint64_t head_dim,
                     std::uint64_t start_position, float theta, RopeMode mode, float factor) {
  if (row_len != 0 && rows > x.size() / row_len) return fail(ErrorKind::ShapeMismatch, "rope seq buffer length mismatch");
  if (x.size() != rows * row_len) return fail(ErrorKind::ShapeMismatch, "rope seq buffer length mismatch");
  for (std::uint64_t t = 0; t < rows; ++t) {
    Status s = rope_token(x.subspan(t * row_len, row_len), head_dim, start_position + t, theta, mode, factor);
    if (!s) return s;
  }
  return {};
}

Result<std::vector<float>> v_norm(const Model& model, std::vector<float> v, const std::optional<std::vector<float>>& weight,
                                  std::uint64_t head_dim) {
  if (weight) {
    if (weight->size() != head_dim) {
      return fail(ErrorKind::ShapeMismatch, "v_norm len {} != head_dim {}", weight->size(), head_dim);
    }
    return norm_rows(model.gemma_norm, v, *weight);
  }
  if (model.is_gemma4 || model.is_gemma3n) {
    const std::vector<float> ones(head_dim, 1.0f);
    return rms_norm(v, ones, NORM_EPS);
  }
  return v;
}

Result<GatedQuery> split_gated_query(std::span<const float> q, std::uint64_t seq, std::uint64_t num_heads,
                                     std::uint64_t head_dim) {
  const std::uint64_t q_dim = num_heads * head_dim;
  const bool fits = q_dim != 0 && seq <= q.size() / (2 * q_dim) && q.size() == seq * 2 * q_dim;
  if (!fits) {
    return fail(ErrorKind::ShapeMismatch, "gated q_proj out {} != seq*2*q_dim {}*{}", q.size(), seq, 2 * q_dim);
  }
  GatedQuery out{std::vector<float>(seq * q_dim), std::vector<float>(seq * q_dim)};
  for (std::uint64_t t = 0; t < seq; ++t) {
    for (std::uint64_t j = 0; j < num_heads; ++j) {
      const std::uint64_t from = t * 2 * q_dim + j * 2 * head_dim;
      const std::uint64_t to = t * q_dim + j * head_dim;
      for (std::uint64_t d = 0; d < head_dim; ++d) {
        out.queries[to + d] = q[from + d];
        out.gates[to + d] = q[from + head_dim + d];
      }
    }
  }
  return out;
}

Status sigmoid_gate(std::span<float> out, std::span<const float> gate) {
  if (out.size() != gate.size()) {
    return fail(ErrorKind::ShapeMismatch, "attn output gate len {} != attn out {}", gate.size(), out.size());
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] * (1.0f / (1.0f + std::exp(-gate[i])));
  return {};
}

}  // namespace vemo
