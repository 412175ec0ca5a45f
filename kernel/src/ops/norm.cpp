#include "vemo/kernel/ops/norm.hpp"

#include <algorithm>
#include <cmath>

#include "norm_avx2.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

// One sequential accumulator per row; the order of the sum is part of the result.
float inverse_rms(const float* row, std::size_t n, float eps) {
  float s = 0.0f;
  for (std::size_t j = 0; j < n; ++j) s = s + row[j] * row[j];
  return 1.0f / std::sqrt(s / static_cast<float>(n) + eps);
}

// Rows of one task share nothing, so they go to the pool in runs of whole groups of eight;
// fewer values than this stay on the calling thread.
constexpr std::size_t task_values = std::size_t{1} << 14;

// y may be x: each row's sum is taken before any of its values is written.
template <class Scale>
void normalise_rows(std::span<const float> x, std::span<const float> w, float eps, std::span<float> y, Scale scale) {
  const std::size_t n = w.size();
  const std::size_t rows = x.size() / n;
  const bool simd = has_avx2_fma();
  auto run = [&](std::size_t g0, std::size_t g1) {
    const std::size_t r0 = 8 * g0, r1 = std::min(rows, 8 * g1);
    float inv[8];
    for (std::size_t r = r0; r < r1;) {
      const std::size_t count = simd && r + 8 <= r1 ? 8 : 1;
      if (count == 8) {
        avx2::inverse_rms_rows8(&x[r * n], n, eps, inv);
      } else {
        inv[0] = inverse_rms(&x[r * n], n, eps);
      }
      for (std::size_t i = 0; i < count; ++i) {
        const float* xr = &x[(r + i) * n];
        float* yr = &y[(r + i) * n];
        for (std::size_t j = 0; j < n; ++j) yr[j] = scale(xr[j], inv[i], w[j]);
      }
      r += count;
    }
  };
  // Groups, not rows: the pool cuts a range anywhere, and only the last group of the pass
  // may hold fewer than eight rows.
  pool::parallel_for((rows + 7) / 8, std::max<std::size_t>(1, task_values / n / 8), run);
}

Status check_norm(std::span<const float> x, std::span<const float> w, std::span<const float> y, const char* name) {
  if (w.empty() || x.size() % w.size() != 0)
    return fail(ErrorKind::ShapeMismatch, "{}: x length must be multiple of weight len", name);
  if (y.size() != x.size())
    return fail(ErrorKind::ShapeMismatch, "{}: output length {} != x length {}", name, y.size(), x.size());
  return {};
}

constexpr auto plain_scale = [](float v, float inv, float wj) { return (v * inv) * wj; };
constexpr auto gemma_scale = [](float v, float inv, float wj) { return (wj + 1.0f) * (v * inv); };

}  // namespace

Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  std::vector<float> y(x.size());
  if (Status s = rms_norm_into(x, w, eps, y); !s) return std::unexpected(std::move(s.error()));
  return y;
}

Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w, float eps) {
  std::vector<float> y(x.size());
  if (Status s = rms_norm_gemma_into(x, w, eps, y); !s) return std::unexpected(std::move(s.error()));
  return y;
}

Status rms_norm_into(std::span<const float> x, std::span<const float> w, float eps, std::span<float> y) {
  if (Status s = check_norm(x, w, y, "rms_norm"); !s) return s;
  normalise_rows(x, w, eps, y, plain_scale);
  return {};
}

Status rms_norm_gemma_into(std::span<const float> x, std::span<const float> w, float eps, std::span<float> y) {
  if (Status s = check_norm(x, w, y, "rms_norm_gemma"); !s) return s;
  normalise_rows(x, w, eps, y, gemma_scale);
  return {};
}

}  // namespace vemo
