/*
 * Shared helpers for the kernel tests: seeded random inputs, a bit-for-bit comparison that reports
 * the first differing element, and scalar versions of dot products, a linear layer,
 * single-position attention and the gated delta step. Each reference rounds one operation per
 * statement, which fixes the order of float operations; a kernel that matches them bit for bit
 * must follow the same order.
 */
#pragma once

// Plain scalar references that follow each kernel's steps one by one, slowly and literally.
// The kernels vectorise and block; they must still match these bit for bit.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemo::ref {

// Values are uniform in [lo, hi). Each call advances rng, so the order of calls decides which
// values a test gets.
inline std::vector<float> random_floats(std::mt19937& rng, std::size_t n, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

inline std::size_t random_size(std::mt19937& rng, std::size_t lo, std::size_t hi) {
  // Both bounds are inclusive.
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// Equal bits, element by element (NaN payloads and the sign of zero included).
inline ::testing::AssertionResult same_bits(std::span<const float> got, std::span<const float> want) {
  // A length mismatch is reported before any element is compared.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " != " << want[i];
  }
  return ::testing::AssertionSuccess();
}

// s = s + a[k] * b[k] from 0, product rounded before the addition.
inline float sequential_dot(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    // The product has its own statement, so it is rounded before the add and cannot be fused with
    // it.
    const float product = a[k] * b[k];
    s = s + product;
  }
  return s;
}

// Eight fused lanes over whole blocks, lanes added left to right, leftovers unfused.
inline float dot_avx2_fma(const float* a, const float* b, std::size_t n) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // For n = 19, blocks = 2. Elements 0 to 15 go into the lanes with fused multiply-adds, the lanes
  // are summed as ((l0 + l1) + l2) and so on up to l7, and then elements 16, 17 and 18 are added
  // one by one.
  const std::size_t blocks = n / 8;
  for (std::size_t j = 0; j < blocks; ++j)
    for (std::size_t l = 0; l < 8; ++l) lane[l] = std::fmaf(a[8 * j + l], b[8 * j + l], lane[l]);
  float s = lane[0] + lane[1];
  for (std::size_t l = 2; l < 8; ++l) s = s + lane[l];
  for (std::size_t k = 8 * blocks; k < n; ++k) {
    const float product = a[k] * b[k];
    s = s + product;
  }
  return s;
}

// y[r * out_f + o] = dot(x row r, W row o) by the sequential sum or by the fused eight lanes.
inline std::vector<float> linear(const std::vector<float>& x, const std::vector<float>& w, std::size_t out_f,
                                 std::size_t in_f, bool fused) {
  // Rows are counted in whole multiples of in_f; a trailing partial row is ignored.
  const std::size_t rows = x.size() / in_f;
  std::vector<float> y(rows * out_f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out_f; ++o)
      y[r * out_f + o] =
          fused ? dot_avx2_fma(&w[o * in_f], &x[r * in_f], in_f) : sequential_dot(&x[r * in_f], &w[o * in_f], in_f);
  return y;
}

// One query position over a cache, every step as written.
inline std::vector<float> attention(const std::vector<float>& q, std::span<const float> k, std::span<const float> v,
                                    std::size_t n_heads, std::size_t n_kv_heads, std::size_t head_dim, float scale) {
  // k and v hold one entry of n_kv_heads*head_dim values per position. Query head h reads kv head
  // h / group, so with 8 heads and 2 kv heads, heads 0 to 3 share kv head 0.
  const std::size_t kvs = n_kv_heads * head_dim;
  const std::size_t positions = k.size() / kvs;
  const std::size_t group = n_heads / n_kv_heads;
  std::vector<float> out(n_heads * head_dim, 0.0f);
  for (std::size_t h = 0; h < n_heads; ++h) {
    const std::size_t g = h / group;
    std::vector<float> s(positions);
    for (std::size_t p = 0; p < positions; ++p) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < head_dim; ++j) {
        const float product = q[h * head_dim + j] * k[p * kvs + g * head_dim + j];
        sum = sum + product;
      }
      s[p] = sum * scale;
    }
    // The max skips NaN scores. With no positions the sum stays 0 and inv falls back to 0, so the
    // output stays zero.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t p = 0; p < positions; ++p)
      if (!std::isnan(s[p]) && s[p] > m) m = s[p];
    std::vector<float> e(positions);
    float sum = 0.0f;
    for (std::size_t p = 0; p < positions; ++p) {
      // Subtracting the max keeps the largest exponential at exp(0) = 1.
      e[p] = std::exp(s[p] - m);
      sum = sum + e[p];
    }
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (std::size_t p = 0; p < positions; ++p) {
      const float weight = e[p] * inv;
      for (std::size_t j = 0; j < head_dim; ++j) {
        const float product = weight * v[p * kvs + g * head_dim + j];
        out[h * head_dim + j] = out[h * head_dim + j] + product;
      }
    }
  }
  return out;
}

struct DeltaResult {
  std::vector<float> out;
  std::vector<float> state;
};

// q, k and state are taken by value: the caller's vectors stay unchanged, and the new state comes
// back in the result.
inline DeltaResult gated_delta(std::vector<float> q, std::vector<float> k, const std::vector<float>& v,
                               const std::vector<float>& g, const std::vector<float>& beta, std::vector<float> state,
                               std::size_t heads, std::size_t dk, std::size_t dv) {
  const auto normalise = [](float* x, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float product = x[i] * x[i];
      s = s + product;
    }
    // eps sits inside the root. The division runs unless s + eps is not positive, which for a sum
    // of squares happens only when s is NaN.
    const float d = std::sqrt(s + 1e-6f);
    if (s + 1e-6f > 0.0f)
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] / d;
  };
  for (std::size_t h = 0; h < heads; ++h) {
    normalise(&q[h * dk], dk);
    normalise(&k[h * dk], dk);
  }
  std::vector<float> out(heads * dv, 0.0f);
  for (std::size_t h = 0; h < heads; ++h) {
    float* S = &state[h * dk * dv];
    // A head's state is dk rows of dv values: row m belongs to key index m, and column l to value
    // index l.
    const auto at = [&](std::size_t m, std::size_t l) -> float& { return S[m * dv + l]; };
    // Decay by g comes first, so the read below sees the decayed state.
    for (std::size_t i = 0; i < dk * dv; ++i) S[i] = S[i] * g[h];
    std::vector<float> kv(dv, 0.0f);
    // kv[l] is what the state currently recalls for this key, summed over m in order.
    for (std::size_t m = 0; m < dk; ++m)
      for (std::size_t l = 0; l < dv; ++l) {
        const float product = at(m, l) * k[h * dk + m];
        kv[l] = product + kv[l];
      }
    for (std::size_t l = 0; l < dv; ++l)
      for (std::size_t m = 0; m < dk; ++m) {
        // The write adds k[m] times beta * (v[l] - kv[l]), the gap between the target value and
        // the recall.
        const float product = ((v[h * dv + l] - kv[l]) * beta[h]) * k[h * dk + m];
        at(m, l) = product + at(m, l);
      }
    // The output is the state read with the query, scaled by 1 / sqrt(dk).
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    for (std::size_t l = 0; l < dv; ++l) {
      float o = 0.0f;
      for (std::size_t m = 0; m < dk; ++m) {
        const float product = at(m, l) * q[h * dk + m];
        o = o + product;
      }
      out[h * dv + l] = o * scale;
    }
  }
  return {std::move(out), std::move(state)};
}

}  // namespace vemo::ref
