#include "vemo/kernel/ops/attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "attention_avx2.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

// One query vector (one head of one position) and the cache positions [start, end) it sees.
struct QueryHead {
  const float* q;
  float* out;
  std::size_t start;
  std::size_t end;
};

// One key/value head of the cache: its first row and the distance between positions.
struct KvHead {
  const float* k;
  const float* v;
  std::size_t stride;
  std::size_t dim;
  float scale;
};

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

// Attention of up to eight query vectors over one key/value head, each over its own range.
// Scores are taken over the union of the ranges (a position outside a vector's range is
// scored and never used); the weighted sum of values runs, per vector, over its own range in
// increasing order: first the positions before the range all vectors share, then the shared
// range for all of them at once, then the rest. So each output is exactly its own attention.
void attend_set(std::span<const QueryHead> set, const KvHead& kv) {
  const std::size_t count = set.size();
  std::size_t lo = set[0].start, hi = set[0].end, shared_lo = set[0].start, shared_hi = set[0].end;
  for (const QueryHead& qh : set) {
    lo = std::min(lo, qh.start);
    hi = std::max(hi, qh.end);
    shared_lo = std::max(shared_lo, qh.start);
    shared_hi = std::min(shared_hi, qh.end);
  }
  for (const QueryHead& qh : set) std::fill(qh.out, qh.out + kv.dim, 0.0f);
  if (hi == lo) return;
  const std::size_t n = hi - lo;
  thread_local std::vector<float> scratch;
  if (scratch.size() < count * n) scratch.resize(count * n);
  const float* queries[avx2::attention_set];
  float* scores[avx2::attention_set];
  float* outs[avx2::attention_set];
  for (std::size_t h = 0; h < count; ++h) {
    queries[h] = set[h].q;
    scores[h] = scratch.data() + h * n;
    outs[h] = set[h].out;
  }
  const float* k = kv.k + lo * kv.stride;
  const float* v = kv.v + lo * kv.stride;
  if (!has_avx2_fma()) {
    for (std::size_t h = 0; h < count; ++h) {
      const std::size_t s = set[h].start - lo, e = set[h].end - lo;
      scores_scalar(queries[h], k + s * kv.stride, kv.stride, e - s, kv.dim, kv.scale, scores[h] + s);
      softmax_in_place(std::span(scores[h] + s, e - s));
      mix_scalar(scores[h] + s, v + s * kv.stride, kv.stride, e - s, kv.dim, outs[h]);
    }
    return;
  }
  avx2::attention_scores(queries, count, k, kv.stride, n, kv.dim, kv.scale, scores);
  for (std::size_t h = 0; h < count; ++h) softmax_in_place(std::span(scores[h] + set[h].start - lo, set[h].end - set[h].start));
  if (shared_lo >= shared_hi) {
    for (std::size_t h = 0; h < count; ++h) {
      const std::size_t s = set[h].start - lo;
      const float* w = scores[h] + s;
      avx2::attention_mix(&w, 1, v + s * kv.stride, kv.stride, set[h].end - set[h].start, kv.dim, &outs[h]);
    }
    return;
  }
  // Before the shared range, one vector at a time.
  for (std::size_t h = 0; h < count; ++h) {
    const std::size_t s = set[h].start - lo;
    const float* w = scores[h] + s;
    avx2::attention_mix(&w, 1, v + s * kv.stride, kv.stride, shared_lo - set[h].start, kv.dim, &outs[h]);
  }
  const float* shared[avx2::attention_set];
  for (std::size_t h = 0; h < count; ++h) shared[h] = scores[h] + (shared_lo - lo);
  avx2::attention_mix(shared, count, v + (shared_lo - lo) * kv.stride, kv.stride, shared_hi - shared_lo, kv.dim, outs);
  // After it.
  for (std::size_t h = 0; h < count; ++h) {
    const float* w = scores[h] + (shared_hi - lo);
    avx2::attention_mix(&w, 1, v + (shared_hi - lo) * kv.stride, kv.stride, set[h].end - shared_hi, kv.dim,
                        &outs[h]);
  }
}

bool heads_fit(std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim) {
  return n_heads != 0 && n_kv_heads != 0 && head_dim != 0 && n_heads % n_kv_heads == 0;
}

// Below this many multiply-adds an attention call stays on the calling thread.
constexpr std::size_t pool_work = std::size_t{1} << 16;

}  // namespace

Result<std::vector<float>> attention(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                     std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                     float scale) {
  std::vector<float> out(q.size(), 0.0f);
  if (Status s = attention_into(q, k, v, n_heads, n_kv_heads, head_dim, scale, out); !s)
    return std::unexpected(std::move(s.error()));
  return out;
}

Status attention_into(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                      std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim, float scale,
                      std::span<float> out) {
  if (!heads_fit(n_heads, n_kv_heads, head_dim))
    return fail(ErrorKind::ShapeMismatch, "attention invalid head configuration");
  if (!shape::is_product(q.size(), n_heads, head_dim)) return fail(ErrorKind::ShapeMismatch, "attention q shape");
  // n_kv_heads <= n_heads, so kvs fits wherever q's length does.
  const std::size_t kvs = n_kv_heads * head_dim;
  if (k.size() != v.size() || k.size() % kvs != 0) return fail(ErrorKind::ShapeMismatch, "attention kv cache shape");
  if (out.size() != q.size()) {
    return fail(ErrorKind::ShapeMismatch, "attention output length {} != q length {}", out.size(), q.size());
  }

  const std::size_t positions = k.size() / kvs;
  const std::size_t group = n_heads / n_kv_heads;
  // One task per key/value head: its query heads in sets that share each pass over the cache.
  auto run_heads = [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      const KvHead kv{k.data() + g * head_dim, v.data() + g * head_dim, kvs, head_dim, scale};
      for (std::size_t h0 = g * group; h0 < (g + 1) * group; h0 += avx2::attention_set) {
        QueryHead set[avx2::attention_set];
        const std::size_t count = std::min(avx2::attention_set, (g + 1) * group - h0);
        for (std::size_t i = 0; i < count; ++i)
          set[i] = {q.data() + (h0 + i) * head_dim, out.data() + (h0 + i) * head_dim, 0, positions};
        attend_set(std::span(set, count), kv);
      }
    }
  };
  const std::size_t work = positions * head_dim * n_heads;
  pool::parallel_for(n_kv_heads, work < pool_work ? n_kv_heads : 1, run_heads);
  return {};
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
  std::vector<float> out(q.size(), 0.0f);
  if (Status s = attention_causal_into(q, k, v, n_heads, n_kv_heads, head_dim, scale, window, out); !s)
    return std::unexpected(std::move(s.error()));
  return out;
}

Status attention_causal_into(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                             std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim, float scale,
                             std::optional<std::uint64_t> window, std::span<float> out) {
  const std::optional<std::uint64_t> qs = shape::mul(n_heads, head_dim);
  if (!qs || *qs == 0 || q.size() % *qs != 0) return fail(ErrorKind::ShapeMismatch, "attention_causal q shape");
  const std::size_t queries = q.size() / *qs;
  const std::optional<std::uint64_t> kvs = shape::mul(n_kv_heads, head_dim);
  if (!kvs) {
    // A stride beyond 64 bits: only an empty cache passes the view checks, and then attention
    // refuses the heads (n_kv_heads exceeds n_heads).
    if (queries == 1 && !(k.empty() && v.empty())) return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
    return attention_into(q.first(*qs), {}, {}, n_heads, n_kv_heads, head_dim, scale, out);
  }

  if (queries == 1) {
    Result<KvView> view = sliding_kv_view(k, v, *kvs, window);
    if (!view) return std::unexpected(std::move(view.error()));
    return attention_into(q, view->k, view->v, n_heads, n_kv_heads, head_dim, scale, out);
  }

  if (*kvs == 0) return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  const std::size_t positions = k.size() / *kvs;
  if (v.size() < positions * *kvs) return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  // Every row's attention call would check the heads; they are the same for all rows.
  if (!heads_fit(n_heads, n_kv_heads, head_dim))
    return fail(ErrorKind::ShapeMismatch, "attention invalid head configuration");
  if (out.size() != q.size()) {
    return fail(ErrorKind::ShapeMismatch, "attention output length {} != q length {}", out.size(), q.size());
  }

  const std::uint64_t w = window.value_or(0);
  auto visible = [&](std::size_t i) {
    const std::size_t end = queries == positions ? i + 1 : positions;
    const std::size_t start = w > 0 && end > w ? end - w : 0;
    return std::pair{start, end};
  };
  // Tasks are blocks of consecutive queries against one key/value head: the query heads of the
  // group for a few positions fill one set, so every key and value row read serves all of them.
  const std::size_t group = n_heads / n_kv_heads;
  const std::size_t block = std::max<std::size_t>(1, avx2::attention_set / group);
  const std::size_t blocks = (queries + block - 1) / block;
  pool::parallel_for(blocks * n_kv_heads, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t g = t % n_kv_heads;
      const std::size_t i0 = (t / n_kv_heads) * block;
      const std::size_t i1 = std::min(queries, i0 + block);
      const KvHead kv{k.data() + g * head_dim, v.data() + g * head_dim, *kvs, head_dim, scale};
      QueryHead set[avx2::attention_set];
      std::size_t count = 0;
      auto flush = [&] {
        if (count > 0) attend_set(std::span(set, count), kv);
        count = 0;
      };
      for (std::size_t i = i0; i < i1; ++i) {
        const auto [start, end] = visible(i);
        for (std::size_t h = g * group; h < (g + 1) * group; ++h) {
          set[count++] = {q.data() + i * *qs + h * head_dim, out.data() + i * *qs + h * head_dim, start, end};
          if (count == avx2::attention_set) flush();
        }
      }
      flush();
    }
  });
  return {};
}

}  // namespace vemo
