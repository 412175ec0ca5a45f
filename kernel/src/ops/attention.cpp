#include "vemo/kernel/ops/attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "attention_avx2.hpp"
#include "attention_avx512.hpp"
#include "exp_avx2.hpp"
#include "exp_avx512.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/simd.hpp"
#include "vemo/sys/mmap.hpp"

namespace vemo {
namespace {

// One query vector (one head of one position) and where its output goes.
struct QueryHead {
  const float* q;
  float* out;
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

// The largest score that is not NaN (minus infinity when there is none), in eight lanes: the
// maximum does not depend on the order, and a zero of either sign gives the same exponentials.
float max_score(std::span<const float> scores) {
  float lanes[8];
  std::fill(lanes, lanes + 8, -std::numeric_limits<float>::infinity());
  std::size_t p = 0;
  for (; p + 8 <= scores.size(); p += 8)
    for (int l = 0; l < 8; ++l) lanes[l] = scores[p + l] > lanes[l] ? scores[p + l] : lanes[l];
  float m = -std::numeric_limits<float>::infinity();
  for (; p < scores.size(); ++p)
    if (scores[p] > m) m = scores[p];
  for (const float lane : lanes)
    if (lane > m) m = lane;
  return m;
}

// Softmax of several score lists in place: they become the weights. Each list is its own
// softmax: exponentials (the vector forms give std::exp's own values), their sum in position
// order, then one inverse. The sums of four lists run side by side so that none waits on the
// latency of its own additions.
void softmax_rows(std::span<const std::span<float>> rows) {
  const bool avx512 = has_avx512(), avx2 = has_avx2_fma();
  for (const std::span<float> row : rows) {
    const float m = max_score(row);
    if (avx512) {
      avx512::exp_shifted(row.data(), row.size(), m);
    } else if (avx2) {
      avx2::exp_shifted(row.data(), row.size(), m);
    } else {
      for (float& s : row) s = std::exp(s - m);
    }
  }
  float sums[4];
  for (std::size_t r0 = 0; r0 < rows.size(); r0 += 4) {
    const std::size_t count = std::min<std::size_t>(4, rows.size() - r0);
    std::span<float> four[4];
    std::size_t common = rows[r0].size();
    for (std::size_t r = 0; r < 4; ++r) {
      four[r] = r < count ? rows[r0 + r] : std::span<float>{};
      common = std::min(common, four[r].size());
    }
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t p = 0; p < common; ++p) {
      s0 = s0 + four[0][p];
      s1 = s1 + four[1][p];
      s2 = s2 + four[2][p];
      s3 = s3 + four[3][p];
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3;
    for (std::size_t r = 0; r < count; ++r) {
      float sum = sums[r];
      for (std::size_t p = common; p < four[r].size(); ++p) sum = sum + four[r][p];
      const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
      for (float& s : four[r]) s = s * inv;
    }
  }
}

// Softmax of one score list in place.
void softmax_in_place(std::span<float> scores) { softmax_rows(std::span(&scores, 1)); }

// The scores of `count` queries over the n positions of a key/value head, on AVX-512: tile by
// tile, each transposed once into kt and scored with sixteen positions a register, so that many
// sums run side by side. The rows of the next tile are asked for while this one is scored: they
// lie a whole cache row apart, beyond what the hardware fetches ahead by itself.
void decode_scores_avx512(const float* const* queries, std::size_t count, const KvHead& kv, std::size_t n, float* kt,
                          float* const* scores) {
  const std::size_t tile = avx2::key_tile;
  for (std::size_t p0 = 0; p0 < n; p0 += tile) {
    const std::size_t rows = std::min(tile, n - p0);
    for (std::size_t i = p0 + tile; i < std::min(n, p0 + 2 * tile); ++i) {
      for (std::size_t j = 0; j < kv.dim; j += 16) __builtin_prefetch(kv.k + i * kv.stride + j);
    }
    avx2::transpose_keys(kv.k + p0 * kv.stride, kv.stride, rows, kv.dim, kt);
    float* at[avx2::attention_set];
    for (std::size_t h = 0; h < count; ++h) at[h] = scores[h] + p0;
    avx512::tile_scores(queries, count, kt, rows, kv.dim, kv.scale, at);
  }
}

// Attention of up to eight query vectors over the whole of one key/value head: each key and
// value row is read once for all of them.
void attend_set(std::span<const QueryHead> set, const KvHead& kv, std::size_t n) {
  const std::size_t count = set.size();
  for (const QueryHead& qh : set) std::fill(qh.out, qh.out + kv.dim, 0.0f);
  if (n == 0) return;
  // Score rows a whole number of key tiles apart (a tile's scores may run past n), then one
  // transposed key tile.
  const std::size_t tile = avx2::key_tile;
  const std::size_t width = (n + tile - 1) / tile * tile;
  thread_local sys::HugeVector<float> scratch;
  if (scratch.size() < count * width + kv.dim * tile) scratch.resize(count * width + kv.dim * tile);
  const float* queries[avx2::attention_set];
  float* scores[avx2::attention_set];
  float* outs[avx2::attention_set];
  std::span<float> lists[avx2::attention_set];
  for (std::size_t h = 0; h < count; ++h) {
    queries[h] = set[h].q;
    scores[h] = scratch.data() + h * width;
    outs[h] = set[h].out;
    lists[h] = std::span(scores[h], n);
  }
  if (!has_avx2_fma()) {
    for (std::size_t h = 0; h < count; ++h) {
      scores_scalar(queries[h], kv.k, kv.stride, n, kv.dim, kv.scale, scores[h]);
      softmax_in_place(lists[h]);
      mix_scalar(scores[h], kv.v, kv.stride, n, kv.dim, outs[h]);
    }
    return;
  }
  if (has_avx512()) {
    decode_scores_avx512(queries, count, kv, n, scratch.data() + count * width, scores);
  } else {
    avx2::attention_scores(queries, count, kv.k, kv.stride, n, kv.dim, kv.scale, scores);
  }
  softmax_rows(std::span(lists, count));
  if (!has_avx512()) {
    avx2::attention_mix(scores, count, kv.v, kv.stride, n, kv.dim, outs);
    return;
  }
  // Sixteen-lane registers hold two whole heads of sums, so each value row is read in one go.
  for (std::size_t h = 0; h < count; h += avx2::mix_rows) {
    avx512::tile_mix(scores + h, std::min(avx2::mix_rows, count - h), kv.v, kv.stride, n, kv.dim, outs + h);
  }
}

// The tile forms of one vector unit.
struct TileKernels {
  void (*scores)(const float* const* q, std::size_t rows, const float* kt, std::size_t count, std::size_t dim,
                 float scale, float* const* scores);
  void (*mix)(const float* const* weights, std::size_t rows, const float* v, std::size_t stride,
              std::size_t positions, std::size_t dim, float* const* out);
};

TileKernels tile_kernels() {
  if (has_avx512()) return {avx512::tile_scores, avx512::tile_mix};
  if (has_avx2_fma()) return {avx2::tile_scores, avx2::tile_mix};
  return {nullptr, nullptr};
}

// One row of a query block: one query head of one position, and the positions it sees.
struct BlockRow {
  const float* q;
  float* out;
  std::size_t start;
  std::size_t end;
};

// The weighted values of rows[0 .. count) over the positions [t0, t1) of their ranges. Every
// row takes its positions in increasing order: those before the part all rows see, that part
// for all rows at once, then those after it.
void mix_tile_rows(const BlockRow* rows, float* const* weights, std::size_t count, std::size_t t0, std::size_t t1,
                   std::size_t lo, const KvHead& kv, const TileKernels& kernels) {
  std::size_t a = t0, b = t1;
  for (std::size_t r = 0; r < count; ++r) {
    a = std::max(a, rows[r].start);
    b = std::min(b, rows[r].end);
  }
  auto one = [&](std::size_t r, std::size_t from, std::size_t to) {
    if (from >= to) return;
    const float* w = weights[r] + (from - lo);
    float* out = rows[r].out;
    kernels.mix(&w, 1, kv.v + from * kv.stride, kv.stride, to - from, kv.dim, &out);
  };
  if (a >= b) {
    for (std::size_t r = 0; r < count; ++r) one(r, std::max(t0, rows[r].start), std::min(t1, rows[r].end));
    return;
  }
  for (std::size_t r = 0; r < count; ++r) one(r, std::max(t0, rows[r].start), a);
  const float* joint[avx2::mix_rows];
  float* outs[avx2::mix_rows];
  for (std::size_t r = 0; r < count; ++r) {
    joint[r] = weights[r] + (a - lo);
    outs[r] = rows[r].out;
  }
  kernels.mix(joint, count, kv.v + a * kv.stride, kv.stride, b - a, kv.dim, outs);
  for (std::size_t r = 0; r < count; ++r) one(r, b, std::min(t1, rows[r].end));
}

// Attention of a block of query rows over one key/value head, each over its own range. The
// keys and values go tile by tile: a key tile is transposed once and scored by every row that
// sees any of it, and a value tile serves every row before the next is read. Each row's scores
// cover the union of the ranges; a position outside its own range is never used.
void attend_block(std::span<const BlockRow> rows, const KvHead& kv, const TileKernels& kernels) {
  std::size_t lo = rows[0].start, hi = rows[0].end;
  for (const BlockRow& row : rows) {
    std::fill(row.out, row.out + kv.dim, 0.0f);
    lo = std::min(lo, row.start);
    hi = std::max(hi, row.end);
  }
  if (hi <= lo) return;
  const std::size_t tile = avx2::key_tile;
  const std::size_t width = (hi - lo + tile - 1) / tile * tile;
  thread_local sys::HugeVector<float> scratch;
  thread_local std::vector<float*> weights;
  thread_local std::vector<const float*> active;
  thread_local std::vector<float*> outs;
  thread_local std::vector<std::span<float>> lists;
  if (scratch.size() < rows.size() * width + kv.dim * tile) scratch.resize(rows.size() * width + kv.dim * tile);
  weights.resize(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) weights[r] = scratch.data() + r * width;
  float* kt = scratch.data() + rows.size() * width;

  if (kernels.scores == nullptr) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const BlockRow& row = rows[r];
      const std::size_t n = row.end - row.start;
      scores_scalar(row.q, kv.k + row.start * kv.stride, kv.stride, n, kv.dim, kv.scale, weights[r]);
      softmax_in_place(std::span(weights[r], n));
      mix_scalar(weights[r], kv.v + row.start * kv.stride, kv.stride, n, kv.dim, row.out);
    }
    return;
  }
  for (std::size_t t0 = lo; t0 < hi; t0 += tile) {
    const std::size_t count = std::min(tile, hi - t0);
    active.clear();
    outs.clear();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].start >= t0 + count || rows[r].end <= t0) continue;
      active.push_back(rows[r].q);
      outs.push_back(weights[r] + (t0 - lo));
    }
    if (active.empty()) continue;
    avx2::transpose_keys(kv.k + t0 * kv.stride, kv.stride, count, kv.dim, kt);
    kernels.scores(active.data(), active.size(), kt, count, kv.dim, kv.scale, outs.data());
  }
  lists.resize(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    lists[r] = std::span(weights[r] + (rows[r].start - lo), rows[r].end - rows[r].start);
  softmax_rows(lists);
  for (std::size_t t0 = lo; t0 < hi; t0 += tile) {
    const std::size_t t1 = std::min(hi, t0 + tile);
    for (std::size_t r = 0; r < rows.size(); r += avx2::mix_rows) {
      const std::size_t count = std::min(avx2::mix_rows, rows.size() - r);
      mix_tile_rows(rows.data() + r, weights.data() + r, count, t0, t1, lo, kv, kernels);
    }
  }
}

// Positions per query block: about 128 rows, so that every key and value tile read serves many
// queries; fewer when the prompt is too short to give every thread several blocks, or so long
// that a block's scores (rows x visible positions, kept by each thread) would pass 4 MiB.
std::size_t query_block(std::size_t queries, std::size_t visible, std::size_t group, std::size_t n_kv_heads) {
  constexpr std::size_t score_floats = std::size_t{1} << 20;
  const std::size_t rows = std::min<std::size_t>(128, score_floats / std::max<std::size_t>(visible, 1));
  std::size_t block = std::max<std::size_t>(1, rows / group);
  const std::size_t tasks_wanted = 4 * pool::thread_count();
  while (block > 1 && ((queries + block - 1) / block) * n_kv_heads < tasks_wanted) block /= 2;
  return block;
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
        for (std::size_t i = 0; i < count; ++i) set[i] = {q.data() + (h0 + i) * head_dim, out.data() + (h0 + i) * head_dim};
        attend_set(std::span(set, count), kv, positions);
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
  // group for every position of the block are the rows that share each key and value tile.
  const std::size_t group = n_heads / n_kv_heads;
  const std::size_t widest = w > 0 ? std::min<std::size_t>(w + 128, positions) : positions;
  const std::size_t block = query_block(queries, widest, group, n_kv_heads);
  const std::size_t blocks = (queries + block - 1) / block;
  const TileKernels kernels = tile_kernels();
  pool::parallel_for(blocks * n_kv_heads, 1, [&](std::size_t t0, std::size_t t1) {
    std::vector<BlockRow> rows;
    for (std::size_t t = t0; t < t1; ++t) {
      // The last blocks see the most positions: they go first.
      const std::size_t g = t % n_kv_heads;
      const std::size_t i0 = (blocks - 1 - t / n_kv_heads) * block;
      const std::size_t i1 = std::min(queries, i0 + block);
      const KvHead kv{k.data() + g * head_dim, v.data() + g * head_dim, *kvs, head_dim, scale};
      rows.clear();
      for (std::size_t i = i0; i < i1; ++i) {
        const auto [start, end] = visible(i);
        for (std::size_t h = g * group; h < (g + 1) * group; ++h)
          rows.push_back({q.data() + i * *qs + h * head_dim, out.data() + i * *qs + h * head_dim, start, end});
      }
      attend_block(rows, kv, kernels);
    }
  });
  return {};
}

}  // namespace vemo
