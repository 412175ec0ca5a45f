#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// The trailing positions of a key/value cache; views into the caller's arrays.
struct KvView {
  std::span<const float> k;
  std::span<const float> v;
};

// Scaled dot-product attention of one query position over a cache of P positions.
// q: n_heads x head_dim; k, v: P x n_kv_heads x head_dim. Query head h reads key/value head
// h / (n_heads / n_kv_heads). An empty cache gives zeros. A long cache spreads its key/value
// heads over the pool; every output is computed as on one thread.
Result<std::vector<float>> attention(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                     std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                     float scale);

// attention written into out (as long as q), so that a caller can reuse one buffer.
Status attention_into(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                      std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim, float scale,
                      std::span<float> out);

// T query positions at once (q: T x n_heads x head_dim). When the cache holds exactly the T
// positions, query i sees positions 0 .. i; otherwise every query sees the whole cache. A window
// w > 0 keeps only the last w visible positions. Row i is exactly attention of query i over its
// visible positions; the rows are computed in blocks of queries against each key/value head on
// the pool.
Result<std::vector<float>> attention_causal(std::span<const float> q, std::span<const float> k,
                                            std::span<const float> v, std::uint64_t n_heads, std::uint64_t n_kv_heads,
                                            std::uint64_t head_dim, float scale, std::optional<std::uint64_t> window);

// attention_causal written into out (as long as q).
Status attention_causal_into(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                             std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim, float scale,
                             std::optional<std::uint64_t> window, std::span<float> out);

// The last `window` positions of k and v (stride values each); everything when the window is
// absent, 0 or not smaller than the cache.
Result<KvView> sliding_kv_view(std::span<const float> k, std::span<const float> v, std::uint64_t stride,
                               std::optional<std::uint64_t> window);

}  // namespace vemo
