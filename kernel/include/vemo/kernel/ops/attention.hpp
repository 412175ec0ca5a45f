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
// h / (n_heads / n_kv_heads). An empty cache gives zeros. On the calling thread.
Result<std::vector<float>> attention(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                     std::uint64_t n_heads, std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                     float scale);

// T query positions at once (q: T x n_heads x head_dim). When the cache holds exactly the T
// positions, query i sees positions 0 .. i; otherwise every query sees the whole cache. A window
// w > 0 keeps only the last w visible positions.
Result<std::vector<float>> attention_causal(std::span<const float> q, std::span<const float> k,
                                            std::span<const float> v, std::uint64_t n_heads, std::uint64_t n_kv_heads,
                                            std::uint64_t head_dim, float scale, std::optional<std::uint64_t> window);

// The last `window` positions of k and v (stride values each); everything when the window is
// absent, 0 or not smaller than the cache.
Result<KvView> sliding_kv_view(std::span<const float> k, std::span<const float> v, std::uint64_t stride,
                               std::optional<std::uint64_t> window);

}  // namespace vemo
