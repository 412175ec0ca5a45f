/*
 * Routes each linear product to the rotated kernel, the CUDA context or the parallel CPU kernel,
 * and when profiling adds its wall time to the model's timing slot. It also runs the model's
 * RMS-norm style, residual adds with an optional post-norm, rotary embedding per token or across a
 * sequence, value norms, the split of interleaved query and gate projections, and sigmoid output
 * gating. The rotary paths share one mode decision (half, partial or proportional), so the
 * cached-table path and the per-token path use the same kernel and angle width. Shape mismatches
 * come back as errors rather than being clamped.
 */
#include "vemo/inference/layer_primitives.hpp"

#include <algorithm>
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

// Untimed returns before taking the timings update, so untimed products cost nothing here; every
// other slot adds ms to its own running total.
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

// A rotated weight always goes to the Hadamard kernel, even when use_cuda is set; only the
// remaining weights choose between the CUDA context and the CPU kernel.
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

// Any upstream error passes through unchanged. The product's length must match out exactly, so a
// short or long result is never copied in part.
Status copy_product(Result<std::vector<float>> y, std::span<float> out) {
  if (!y) return fail(std::move(y.error()));
  if (y->size() != out.size()) {
    return fail(ErrorKind::ShapeMismatch, "linear output of {} values for a buffer of {}", y->size(), out.size());
  }
  std::copy(y->begin(), y->end(), out.begin());
  return {};
}

// Only the plain CPU product writes straight into y; the rotated and GPU products make their
// own list, which is copied over.
Status product_into(const Model& model, const LinearWeight& weight, std::span<const float> x,
                    std::uint64_t out_features, std::uint64_t in_features, std::span<float> y) {
  if (weight.kind != LinearKind::Rotated && !model.use_cuda) {
    return linear_parallel_into(x, weight_values(weight), out_features, in_features, y);
  }
  return copy_product(product(model, weight, x, out_features, in_features), y);
}

// head_dim x factor truncated toward zero; negative or NaN gives 0, too large the largest value.
std::uint64_t partial_width(std::uint64_t head_dim, float factor) {
  const float r = static_cast<float>(head_dim) * factor;
  if (!(r > 0.0f)) return 0;
  // The constant is 2^64 as a float. Converting a float at or above it to uint64_t is undefined,
  // so such widths saturate instead.
  if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Which rotation a rotary mode runs, and the width its angles are made for.
struct RopeChoice {
  enum { Half, Partial, Proportional } kernel;
  std::uint64_t d;
};

// For Partial, the width is floored to an even count of rotated values. With head_dim 128 and
// factor 0.25, r is 32 and only 32 values rotate. With factor 0.3 on head_dim 64, r is 19 and
// becomes 18. A factor of 1.0 gives 128, which is not below head_dim, so the full Half rotation
// runs.
RopeChoice choose_rope(std::uint64_t head_dim, RopeMode mode, float factor) {
  switch (mode) {
    case RopeMode::Standard: return {RopeChoice::Half, head_dim};
    case RopeMode::Partial: {
      const std::uint64_t r = partial_width(head_dim, factor);
      const std::uint64_t rotary = r & ~std::uint64_t{1};
      if (r < 2 || rotary >= head_dim) return {RopeChoice::Half, head_dim};
      return {RopeChoice::Partial, rotary};
    }
    // Every mode other than Standard and Partial rotates proportionally, with angles built for the
    // full head_dim.
    default: return {RopeChoice::Proportional, head_dim};
  }
}

Status check_rope_rows(std::span<float> x, std::uint64_t rows, std::uint64_t row_len) {
  // Dividing first keeps rows * row_len from wrapping. For example, rows 2^63 with row_len 2 would
  // multiply to 0 and match an empty buffer. With row_len 0, only an empty x passes the next
  // check.
  if (row_len != 0 && rows > x.size() / row_len) return fail(ErrorKind::ShapeMismatch, "rope seq buffer length mismatch");
  if (x.size() != rows * row_len) return fail(ErrorKind::ShapeMismatch, "rope seq buffer length mismatch");
  return {};
}

}  // namespace

// A weight without data yields an empty span, so the kernels see zero values.
std::span<const float> weight_values(const LinearWeight& weight) {
  if (!weight.data) return {};
  return *weight.data;
}

// Time is recorded only after a successful product and only when profiling is on. The clock starts
// before dispatch, so the error checks and the CUDA call are included.
Result<std::vector<float>> dispatch_linear(const Model& model, const LinearWeight& weight, std::span<const float> x,
                                           std::uint64_t out_features, std::uint64_t in_features, LinearSlot slot) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<float>> y = product(model, weight, x, out_features, in_features);
  if (!y) return y;
  if (model.profile) add_linear_ms(model, slot, elapsed_ms(start));
  return y;
}

Status dispatch_linear_into(const Model& model, const LinearWeight& weight, std::span<const float> x,
                            std::uint64_t out_features, std::uint64_t in_features, LinearSlot slot,
                            std::span<float> y) {
  const auto start = std::chrono::steady_clock::now();
  if (Status s = product_into(model, weight, x, out_features, in_features, y); !s) return s;
  if (model.profile) add_linear_ms(model, slot, elapsed_ms(start));
  return {};
}

Result<std::vector<float>> norm_rows(bool gemma, std::span<const float> x, std::span<const float> w) {
  return gemma ? rms_norm_gemma(x, w, NORM_EPS) : rms_norm(x, w, NORM_EPS);
}

Status norm_rows_into(bool gemma, std::span<const float> x, std::span<const float> w, std::span<float> y) {
  return gemma ? rms_norm_gemma_into(x, w, NORM_EPS, y) : rms_norm_into(x, w, NORM_EPS, y);
}

// The post-norm writes into y itself, so the caller's y holds the normed values afterwards. Both
// spans are checked for equal length before anything is changed.
Status add_residual_in_place(const Model& model, std::span<float> x, std::span<float> y,
                             const std::optional<std::vector<float>>& post_norm) {
  if (x.size() != y.size()) return fail(ErrorKind::ShapeMismatch, "residual length mismatch");
  if (post_norm) {
    if (Status s = norm_rows_into(model.gemma_norm, y, *post_norm, y); !s) return s;
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
  return {};
}

// Unlike the in-place form, y is left as it is; the post-norm result goes into a fresh vector that
// is then added.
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
  const RopeChoice choice = choose_rope(head_dim, mode, factor);
  switch (choice.kernel) {
    case RopeChoice::Half: return rope_half(x, head_dim, position, theta);
    case RopeChoice::Partial: return rope_half_partial(x, head_dim, choice.d, position, theta);
    default: return rope_half_proportional(x, head_dim, factor, position, theta);
  }
}

Status rope_sequence(std::span<float> x, std::uint64_t rows, std::uint64_t row_len, std::uint64_t head_dim,
                     std::uint64_t start_position, float theta, RopeMode mode, float factor, RopeTables& tables) {
  if (Status s = check_rope_rows(x, rows, row_len); !s) return s;
  // An empty sequence returns before the tables are asked to cover anything.
  if (rows == 0) return {};
  const RopeChoice choice = choose_rope(head_dim, mode, factor);
  // The table is built for choice.d, which is the rotated width for Partial and head_dim
  // otherwise. It is looked up by absolute position, so row t uses angle start_position + t.
  const RopeTable& table = tables.cover(theta, choice.d, start_position, rows);
  for (std::uint64_t t = 0; t < rows; ++t) {
    const std::span<float> row = x.subspan(t * row_len, row_len);
    const RopeAngles angles = table.at(start_position + t);
    Status s = choice.kernel == RopeChoice::Half      ? rope_half(row, head_dim, angles)
               : choice.kernel == RopeChoice::Partial ? rope_half_partial(row, head_dim, choice.d, angles)
                                                      : rope_half_proportional(row, head_dim, factor, angles);
    if (!s) return s;
  }
  return {};
}

// Without tables, each row's angles are recomputed through rope_token, with the same mode choice
// as the cached path.
Status rope_sequence(std::span<float> x, std::uint64_t rows, std::uint64_t row_len, std::uint64_t head_dim,
                     std::uint64_t start_position, float theta, RopeMode mode, float factor) {
  if (Status s = check_rope_rows(x, rows, row_len); !s) return s;
  for (std::uint64_t t = 0; t < rows; ++t) {
    Status s = rope_token(x.subspan(t * row_len, row_len), head_dim, start_position + t, theta, mode, factor);
    if (!s) return s;
  }
  return {};
}

// The ones buffer is local, so each call rebuilds it when the unweighted norm is needed; the
// in-place form lets callers keep it between calls.
Result<std::vector<float>> v_norm(const Model& model, std::vector<float> v, const std::optional<std::vector<float>>& weight,
                                  std::uint64_t head_dim) {
  std::vector<float> ones;
  if (Status s = v_norm_in_place(model, v, weight, head_dim, ones); !s) return fail(std::move(s.error()));
  return v;
}

// With a weight, its length must equal head_dim and the model's norm style applies. Without one,
// the gemma4 and gemma3n models get a plain norm with unit weights, and every other model leaves v
// untouched.
Status v_norm_in_place(const Model& model, std::span<float> v, const std::optional<std::vector<float>>& weight,
                       std::uint64_t head_dim, std::vector<float>& ones) {
  if (weight) {
    if (weight->size() != head_dim) {
      return fail(ErrorKind::ShapeMismatch, "v_norm len {} != head_dim {}", weight->size(), head_dim);
    }
    return norm_rows_into(model.gemma_norm, v, *weight, v);
  }
  if (model.is_gemma4 || model.is_gemma3n) {
    // The unit weights are rebuilt only when head_dim changes, so one scratch vector serves every
    // layer of the same width.
    if (ones.size() != head_dim) ones.assign(head_dim, 1.0f);
    return rms_norm_into(v, ones, NORM_EPS, v);
  }
  return {};
}

Result<GatedQuery> split_gated_query(std::span<const float> q, std::uint64_t seq, std::uint64_t num_heads,
                                     std::uint64_t head_dim) {
  // The buffers are sized from q, so a q of the wrong length fails the shape check below first.
  const std::size_t n = q.size() / 2;
  GatedQuery out{std::vector<float>(n), std::vector<float>(n)};
  if (Status s = split_gated_query_into(q, seq, num_heads, head_dim, out.queries, out.gates); !s) {
    return fail(std::move(s.error()));
  }
  return out;
}

Status split_gated_query_into(std::span<const float> q, std::uint64_t seq, std::uint64_t num_heads,
                              std::uint64_t head_dim, std::span<float> queries, std::span<float> gates) {
  const std::uint64_t q_dim = num_heads * head_dim;
  // q_dim must be nonzero, and the division check keeps seq * 2 * q_dim from overflowing before it
  // is compared with q's length.
  const bool fits = q_dim != 0 && seq <= q.size() / (2 * q_dim) && q.size() == seq * 2 * q_dim;
  if (!fits) {
    return fail(ErrorKind::ShapeMismatch, "gated q_proj out {} != seq*2*q_dim {}*{}", q.size(), seq, 2 * q_dim);
  }
  if (queries.size() != seq * q_dim || gates.size() != seq * q_dim) {
    return fail(ErrorKind::ShapeMismatch, "gated query buffers of {} and {} values for {} positions of {}",
                queries.size(), gates.size(), seq, q_dim);
  }
  // Each position holds, per head, head_dim query values followed by head_dim gate values. With 2
  // heads of 4, a row of 16 values is q0 g0 q1 g1. Head 1 starts at offset 8; its queries go to
  // offset 4 of that position's queries, and its gates follow at 12.
  for (std::uint64_t t = 0; t < seq; ++t) {
    for (std::uint64_t j = 0; j < num_heads; ++j) {
      const std::uint64_t from = t * 2 * q_dim + j * 2 * head_dim;
      const std::uint64_t to = t * q_dim + j * head_dim;
      std::copy_n(q.begin() + from, head_dim, queries.begin() + to);
      std::copy_n(q.begin() + from + head_dim, head_dim, gates.begin() + to);
    }
  }
  return {};
}

Status sigmoid_gate(std::span<float> out, std::span<const float> gate) {
  if (out.size() != gate.size()) {
    return fail(ErrorKind::ShapeMismatch, "attn output gate len {} != attn out {}", gate.size(), out.size());
  }
  // For a very negative gate, exp overflows to infinity and the factor becomes 0, so that output
  // is zeroed rather than turned into NaN.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] * (1.0f / (1.0f + std::exp(-gate[i])));
  return {};
}

}  // namespace vemo
