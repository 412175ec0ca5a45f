#include "vemo/kernel/ops/attention.hpp"

#include <cmath>
#include <limits>

#include "attention_avx2.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

void scores_scalar(const float* q, const float* k, std::size_t stride, std::size_t positions, std::size_t dim,
                   float scale, float* scores) {
  for (std::size_t p = 0; p < positions; ++p) {
    const float* kp = k + p * stride;
    float s = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) s = s + q[j] * kp[j];
    scores[p] = s * scale;
  }
}

void mix_scalar(const float* weights, const float* v, std::size_t stride, std::size_t positions, std::size_t dim,
                float* out) {
  for (std::size_t p = 0; p < positions; ++p) {
    const float* vp = v + p * stride;
    for (std::size_t j = 0; j < dim; ++j) out[j] = out[j] + weights[p] * vp[j];
  }
}

// Softmax of the scores in place: they become the weights.
void softmax_in_place(std::span<float> scores) {
  float m = -std::numeric_limits<float>::infinity();
  for (float s : scores)
    if (!std::isnan(s) && s > m) m = s;
  float sum = 0.0f;
  for (float& s : scores) {
    s = std::exp(s - m);
    sum = sum + s;
  }
  const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
  for (float& s : scores) s = s * inv;
}

}  // namespace

Result<std::vector<float>> attention(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                     std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                     float scale) {
  if (n_heads == 0 || n_kv_heads == 0 || head_dim == 0 || n_heads % n_kv_heads != 0)
    return fail(ErrorKind::ShapeMismatch, "attention invalid head configuration");
  if (!shape::is_product(q.size(), n_heads, head_dim)) return fail(ErrorKind::ShapeMismatch, "attention q shape");
  // n_kv_heads <= n_heads, so kvs fits wherever q's length does.
  const std::size_t kvs = n_kv_heads * head_dim;
  if (k.size() != v.size() || k.size() % kvs != 0) return fail(ErrorKind::ShapeMismatch, "attention kv cache shape");

  const std::size_t positions = k.size() / kvs;
  std::vector<float> out(q.size(), 0.0f);
  if (positions == 0) return out;
  const std::size_t group = n_heads / n_kv_heads;
  const bool simd = has_avx2_fma();
  std::vector<float> weights(2 * positions);
  // Two query heads of one group share each pass over their key/value head.
  for (std::size_t h = 0; h < n_heads;) {
    const std::size_t g = h / group;
    const std::size_t heads = simd && h + 1 < n_heads && (h + 1) / group == g ? 2 : 1;
    const float* qh = q.data() + h * head_dim;
    const float* kg = k.data() + g * head_dim;
    const float* vg = v.data() + g * head_dim;
    float* oh = out.data() + h * head_dim;
    if (simd) {
      avx2::attention_scores(qh, heads, kg, kvs, positions, head_dim, scale, weights.data());
    } else {
      scores_scalar(qh, kg, kvs, positions, head_dim, scale, weights.data());
    }
    for (std::size_t i = 0; i < heads; ++i) softmax_in_place(std::span(weights).subspan(i * positions, positions));
    if (simd) {
      avx2::attention_mix(weights.data(), heads, vg, kvs, positions, head_dim, oh);
    } else {
      mix_scalar(weights.data(), vg, kvs, positions, head_dim, oh);
    }
    h += heads;
  }
  return out;
}

Result<KvView> sliding_kv_view(std::span<const float> k, std::span<const float> v, std::uint64_t stride,
                               std::optional<std::uint64_t> window) {
  if (k.size() != v.size() || stride == 0 || k.size() % stride != 0)
    return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  const std::size_t positions = k.size() / stride;
  std::size_t start = 0;
  if (window && *window > 0 && positions > *window) start = stride * (positions - *window);
  return KvView{k.subspan(start), v.subspan(start)};
}

Result<std::vector<float>> attention_causal(std::span<const float> q, std::span<const float> k,
                                            std::span<const float> v, std::uint64_t n_heads, std::uint64_t n_kv_heads,
                                            std::uint64_t head_dim, float scale, std::optional<std::uint64_t> window) {
  const std::optional<std::uint64_t> qs = shape::mul(n_heads, head_dim);
  if (!qs || *qs == 0 || q.size() % *qs != 0) return fail(ErrorKind::ShapeMismatch, "attention_causal q shape");
  const std::size_t queries = q.size() / *qs;
  const std::optional<std::uint64_t> kvs = shape::mul(n_kv_heads, head_dim);
  if (!kvs) {
    // A stride beyond 64 bits: only an empty cache passes the view checks, and then attention
    // refuses the heads (n_kv_heads exceeds n_heads).
    if (queries == 1 && !(k.empty() && v.empty())) return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
    return attention(q.first(*qs), {}, {}, n_heads, n_kv_heads, head_dim, scale);
  }

  if (queries == 1) {
    Result<KvView> view = sliding_kv_view(k, v, *kvs, window);
    if (!view) return std::unexpected(std::move(view.error()));
    return attention(q, view->k, view->v, n_heads, n_kv_heads, head_dim, scale);
  }

  if (*kvs == 0) return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  const std::size_t positions = k.size() / *kvs;
  if (v.size() < positions * *kvs) return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  const std::uint64_t w = window.value_or(0);
  std::vector<float> out(q.size(), 0.0f);
  for (std::size_t i = 0; i < queries; ++i) {
    const std::size_t end = queries == positions ? i + 1 : positions;
    const std::size_t start = w > 0 && end > w ? end - w : 0;
    const std::size_t count = (end - start) * *kvs;
    Result<std::vector<float>> row = attention(q.subspan(i * *qs, *qs), k.subspan(start * *kvs, count),
                                               v.subspan(start * *kvs, count), n_heads, n_kv_heads, head_dim, scale);
    if (!row) return row;
    std::copy(row->begin(), row->end(), out.begin() + static_cast<std::ptrdiff_t>(i * *qs));
  }
  return out;
}

}  // namespace vemo
