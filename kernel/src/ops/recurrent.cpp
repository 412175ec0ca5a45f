/*
 * Runs one decoding step of two recurrent layers and updates the caller's state in place.
 * short_conv_step convolves each channel's input with its last kernel-1 inputs, which state keeps
 * oldest first, and then shifts the new input in. gated_delta_step normalises q and k per head and
 * decays each head's dk x dv state by g while reading it with k. It then writes the correction (v
 * - read) * beta along k, reads the updated state with q, and scales by 1/sqrt(dk). The AVX2 or
 * scalar passes are picked once per call.
 */
#include "vemo/kernel/ops/recurrent.hpp"

#include <algorithm>
#include <cmath>

#include "recurrent_avx2.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

// Divides the vector by its L2 norm; a zero vector stays zero.
void l2_normalise(float* x, std::size_t n) {
  // Worked case: x = (3, 4) gives s = 25 and d = sqrt(25.000001), about 5, so x becomes about
  // (0.6, 0.8). For a zero vector d is 0.001, and 0 / 0.001 is 0.
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s = s + x[i] * x[i];
  const float d = std::sqrt(s + 1e-6f);
  if (s + 1e-6f > 0.0f)
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] / d;
}

// Decays row m by g and adds its decayed values times k[m] into kv, row by row in increasing m.
// The caller zeroes kv first.
void decay_read_scalar(float* s, std::size_t dk, std::size_t dv, float g, const float* k, float* kv) {
  for (std::size_t m = 0; m < dk; ++m) {
    float* row = s + m * dv;
    for (std::size_t l = 0; l < dv; ++l) {
      row[l] = row[l] * g;
      kv[l] = row[l] * k[m] + kv[l];
    }
  }
}

// Adds d times k[m] into row m, then reads the row just written, times q[m], into o. So the read
// sees the updated state.
void write_read_scalar(float* s, std::size_t dk, std::size_t dv, const float* d, const float* k, const float* q,
                       float* o) {
  for (std::size_t m = 0; m < dk; ++m) {
    float* row = s + m * dv;
    for (std::size_t l = 0; l < dv; ++l) {
      row[l] = d[l] * k[m] + row[l];
      o[l] = o[l] + row[l] * q[m];
    }
  }
}

}  // namespace

// Each channel's weight row has kernel taps: the first kernel-1 go with the past inputs, the last
// with x[i]. For kernel = 3, y = w0*x(t-2) + w1*x(t-1) + w2*x(t), and past becomes [x(t-1), x(t)].
// With kernel = 1 the state is empty and y = w0*x.
Result<std::vector<float>> short_conv_step(std::span<const float> x, std::span<const float> weight,
                                           std::span<float> state, std::uint64_t hidden, std::uint64_t kernel) {
  if (hidden == 0 || kernel == 0)
    return fail(ErrorKind::ShapeMismatch, "short_conv_step: hidden and kernel must be > 0");
  if (x.size() != hidden) return fail(ErrorKind::ShapeMismatch, "short_conv_step: x len != hidden");
  if (!shape::is_product(weight.size(), hidden, kernel))
    return fail(ErrorKind::ShapeMismatch, "short_conv_step: weight len != hidden*kernel");
  if (!shape::is_product(state.size(), hidden, kernel - 1))
    return fail(ErrorKind::ShapeMismatch, "short_conv_step: state len != hidden*(kernel-1)");

  const std::size_t taps = kernel - 1;
  std::vector<float> y(hidden);
  for (std::size_t i = 0; i < hidden; ++i) {
    const float* w = &weight[i * kernel];
    float* past = state.data() + i * taps;
    float acc = 0.0f;
    for (std::size_t j = 0; j < taps; ++j) acc = acc + w[j] * past[j];
    y[i] = acc + w[taps] * x[i];
    if (taps > 0) {
      // This is a shift left by one. std::copy fits this overlap because the destination begins
      // before the source range.
      std::copy(past + 1, past + taps, past);
      past[taps - 1] = x[i];
    }
  }
  return y;
}

Result<std::vector<float>> gated_delta_step(const GatedDeltaArgs& a) {
  if (a.heads == 0 || a.dk == 0 || a.dv == 0)
    return fail(ErrorKind::ShapeMismatch, "gated_delta_step: heads/dk/dv must be > 0");
  if (!shape::is_product(a.q.size(), a.heads, a.dk) || !shape::is_product(a.k.size(), a.heads, a.dk) ||
      !shape::is_product(a.state.size(), a.heads, a.dk, a.dv) || a.g.size() != a.heads || a.beta.size() != a.heads ||
      !shape::is_product(a.v.size(), a.heads, a.dv))
    return fail(ErrorKind::ShapeMismatch, "gated_delta_step: q/k/v/g/beta/state shape mismatch");

  const std::size_t dk = a.dk;
  const std::size_t dv = a.dv;
  // Normalisation writes into these local copies, not into a.q and a.k.
  std::vector<float> q(a.q.begin(), a.q.end());
  std::vector<float> k(a.k.begin(), a.k.end());
  for (std::size_t h = 0; h < a.heads; ++h) {
    l2_normalise(&q[h * dk], dk);
    l2_normalise(&k[h * dk], dk);
  }

  const bool simd = has_avx2_fma();
  // For dk = 128, scale is 1/sqrt(128), about 0.0884.
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  std::vector<float> out(a.heads * dv, 0.0f);
  std::vector<float> kv(dv);
  for (std::size_t h = 0; h < a.heads; ++h) {
    float* s = a.state.data() + h * dk * dv;
    const float* kh = &k[h * dk];
    const float* qh = &q[h * dk];
    const float* vh = &a.v[h * dv];
    float* oh = &out[h * dv];
    // Both passes add into kv, so each head's read must start from zero.
    std::fill(kv.begin(), kv.end(), 0.0f);
    if (simd) {
      // Decays the head's state in a.state and reads it with k in the same sweep. The decay stays
      // in the caller's state.
      avx2::delta_decay_read(s, dk, dv, a.g[h], kh, kv.data());
    } else {
      decay_read_scalar(s, dk, dv, a.g[h], kh, kv.data());
    }
    // The write's (v - kv) * beta does not depend on m: kv holds it from here on.
    for (std::size_t l = 0; l < dv; ++l) kv[l] = (vh[l] - kv[l]) * a.beta[h];
    if (simd) {
      // oh starts at zero from out's initial fill, and this pass leaves it holding the full sum
      // over m.
      avx2::delta_write_read(s, dk, dv, kv.data(), kh, qh, oh);
    } else {
      write_read_scalar(s, dk, dv, kv.data(), kh, qh, oh);
    }
    // The scale is applied once, after the whole sum over m.
    for (std::size_t l = 0; l < dv; ++l) oh[l] = oh[l] * scale;
  }
  return out;
}

}  // namespace vemo
