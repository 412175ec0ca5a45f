/*
 * Runs a layer's feed-forward block. A dense layer computes a gated product with a GeGLU or SwiGLU
 * activation, optionally keeping only the gate values above a Gaussian cutoff. An MoE layer routes
 * one position through its top-k experts and adds their weighted outputs. The _into form writes
 * into caller buffers and reuses the gate and up buffers across calls; feed_forward and
 * gaussian_topk allocate their results.
 */
#include "vemo/inference/feed_forward.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "vemo/inference/layer_primitives.hpp"
#include "vemo/kernel/ops/activation.hpp"
#include "vemo/kernel/ops/routing.hpp"

namespace vemo {
namespace {

// The 95th percentile of the standard normal distribution.
constexpr float NORMAL_QUANTILE_95 = 1.6448538f;

float sparsity_multiplier(float sparsity) {
  // Sparsity within 0.02 of 0.95 uses the quantile as is. Otherwise the quantile is scaled by
  // sparsity over 0.95, clamped to between 0 and 4; for example, 0.5 gives about 0.866.
  if (std::fabs(sparsity - 0.95f) < 0.02f) return NORMAL_QUANTILE_95;
  return std::min(std::max(sparsity / 0.95f, 0.0f), 4.0f) * NORMAL_QUANTILE_95;
}

// Each row's cutoff comes from its own values, taken before any of them is overwritten, so the
// output may be the input itself.
Status gaussian_topk_into(std::span<const float> values, std::uint64_t intermediate, float sparsity,
                          std::span<float> out) {
  if (values.empty()) return {};
  if (intermediate == 0 || values.size() % intermediate != 0) {
    return fail(ErrorKind::ShapeMismatch, "gaussian_topk: gate len not divisible by intermediate_size");
  }
  const float z = sparsity_multiplier(sparsity);
  const float n = static_cast<float>(intermediate);
  for (std::size_t start = 0; start < values.size(); start += intermediate) {
    const std::span<const float> row = values.subspan(start, intermediate);
    float sum = 0.0f;
    for (float v : row) sum += v;
    const float mean = sum / n;
    float squares = 0.0f;
    for (float v : row) squares += (v - mean) * (v - mean);
    // The cutoff is the row's mean plus z population standard deviations. For example, row
    // [1,2,3,4] has mean 2.5 and deviation about 1.118, so with z 1.645 the cutoff is about 4.34
    // and the whole row becomes zero.
    const float cutoff = mean + std::sqrt(squares / n) * z;
    // Only the excess over the cutoff is kept; everything at or below it becomes zero.
    for (std::size_t j = 0; j < intermediate; ++j) out[start + j] = std::max(row[j] - cutoff, 0.0f);
  }
  return {};
}

// The dense block: down(act(gate(x)) * up(x)), gate and up in the caller's buffers.
Status dense_block(const Model& model, const Dense& dense, float sparsity, std::span<const float> x,
                   std::uint64_t hidden, std::span<float> out, std::vector<float>& gate_buffer,
                   std::vector<float>& up_buffer) {
  const std::uint64_t gate_len = weight_values(dense.gate).size();
  if (gate_len % hidden != 0) return fail(ErrorKind::ShapeMismatch, "dense gate len not divisible by hidden");
  // The intermediate width is read from the gate length. For example, a gate of 4096·1024 values
  // with hidden 1024 gives 4096.
  const std::uint64_t intermediate = gate_len / hidden;
  const std::uint64_t up_len = weight_values(dense.up).size();
  if (intermediate == 0 || up_len != hidden * intermediate || weight_values(dense.down).size() != up_len) {
    return fail(ErrorKind::ShapeMismatch, "dense FFN weight shape mismatch");
  }
  // x is checked against hidden by the gate product before these sizes matter.
  const std::size_t rows = x.size() / hidden;
  const std::span<float> g = sized(gate_buffer, rows * intermediate);
  const std::span<float> u = sized(up_buffer, rows * intermediate);
  if (Status s = dispatch_linear_into(model, dense.gate, x, intermediate, hidden, LinearSlot::FeedForward, g); !s) {
    return s;
  }
  // Sparsity applies to the gate before the activation combines it with up.
  if (sparsity > 0.0f) {
    if (Status s = gaussian_topk_into(g, intermediate, sparsity, g); !s) return s;
  }
  if (Status s = dispatch_linear_into(model, dense.up, x, intermediate, hidden, LinearSlot::FeedForward, u); !s) {
    return s;
  }
  // gelu_ffn chooses GeGLU over SwiGLU, and the product overwrites g, which then feeds the down
  // projection.
  if (Status s = model.gelu_ffn ? geglu_into(g, u, g) : swiglu_into(g, u, g); !s) return s;
  return dispatch_linear_into(model, dense.down, g, hidden, intermediate, LinearSlot::FeedForward, out);
}

Result<std::vector<float>> expert_block(const Model& model, const ExpertWeights& expert, std::span<const float> x,
                                        std::uint64_t hidden) {
  const std::uint64_t gate_len = weight_values(expert.gate).size();
  if (gate_len % hidden != 0) return fail(ErrorKind::ShapeMismatch, "expert gate len not divisible by hidden");
  // Each expert derives its own intermediate width from its gate length.
  const std::uint64_t intermediate = gate_len / hidden;
  Result<std::vector<float>> g = dispatch_linear(model, expert.gate, x, intermediate, hidden, LinearSlot::FeedForward);
  if (!g) return g;
  Result<std::vector<float>> u = dispatch_linear(model, expert.up, x, intermediate, hidden, LinearSlot::FeedForward);
  if (!u) return u;
  if (Status s = swiglu_into(*g, *u, *g); !s) return fail(std::move(s.error()));
  return dispatch_linear(model, expert.down, *g, hidden, intermediate, LinearSlot::FeedForward);
}

Status moe_block(const Model& model, const Moe& moe, std::span<const float> x, std::uint64_t hidden,
                 std::span<float> out) {
  // Routing one row's logits is what keeps every chosen index inside the expert list.
  if (x.size() != hidden) {
    return fail(ErrorKind::ShapeMismatch, "MoE block takes one position of {} values, got {}", hidden, x.size());
  }
  // The router gives one logit per expert, so the route's indices fall within moe.experts.
  const std::uint64_t experts = moe.experts.size();
  Result<std::vector<float>> logits = dispatch_linear(model, moe.router, x, experts, hidden, LinearSlot::FeedForward);
  if (!logits) return fail(std::move(logits.error()));
  Result<ExpertRoute> route = moe_topk_route(*logits, moe.top_k, moe.sigmoid_routing);
  if (!route) return fail(std::move(route.error()));
  // The output is zeroed because the expert outputs are added into it.
  std::fill(out.begin(), out.end(), 0.0f);
  for (std::size_t k = 0; k < route->indices.size(); ++k) {
    Result<std::vector<float>> y = expert_block(model, moe.experts[route->indices[k]], x, hidden);
    if (!y) return fail(std::move(y.error()));
    const float w = route->weights[k];
    // Each expert's output is added in proportion to its routing weight.
    for (std::uint64_t j = 0; j < hidden; ++j) out[j] = (*y)[j] * w + out[j];
  }
  return {};
}

}  // namespace

Result<std::vector<float>> feed_forward(const Model& model, const LayerWeights& layer, std::span<const float> x,
                                        std::uint64_t hidden) {
  std::vector<float> out(x.size());
  std::vector<float> gate, up;
  if (Status s = feed_forward_into(model, layer, x, hidden, out, gate, up); !s) return fail(std::move(s.error()));
  return out;
}

Status feed_forward_into(const Model& model, const LayerWeights& layer, std::span<const float> x,
                         std::uint64_t hidden, std::span<float> out, std::vector<float>& gate,
                         std::vector<float>& up) {
  // A zero hidden width is rejected before anything divides by it.
  if (hidden == 0) return fail(ErrorKind::ShapeMismatch, "hidden_size is 0");
  if (out.size() != x.size()) {
    return fail(ErrorKind::ShapeMismatch, "feed-forward output of {} values for {} inputs", out.size(), x.size());
  }
  if (const auto* dense = std::get_if<Dense>(&layer.ffn)) {
    return dense_block(model, *dense, layer.activation_sparsity, x, hidden, out, gate, up);
  }
  // Any ffn that is not Dense is read as Moe.
  return moe_block(model, std::get<Moe>(layer.ffn), x, hidden, out);
}

Result<std::vector<float>> gaussian_topk(std::span<const float> values, std::uint64_t intermediate, float sparsity) {
  // Allocating wrapper: the output starts as zeros of the input's size.
  std::vector<float> out(values.size(), 0.0f);
  if (Status s = gaussian_topk_into(values, intermediate, sparsity, out); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace vemo
