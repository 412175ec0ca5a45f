#include "vemo/kernel/ops/norm.hpp"

#include <cmath>

namespace vemo {
namespace {

// One sequential accumulator per row; the order of the sum is part of the result.
float inverse_rms(const float* row, std::size_t n, float eps) {
  float s = 0.0f;
  for (std::size_t j = 0; j < n; ++j) s = s + row[j] * row[j];
  return 1.0f / std::sqrt(s / static_cast<float>(n) + eps);
}

template <class Scale>
std::vector<float> normalise_rows(std::span<const float> x, std::span<const float> w, float eps, Scale scale) {
  const std::size_t n = w.size();
  std::vector<float> y(x.size());
  for (std::size_t start = 0; start < x.size(); start += n) {
    const float inv = inverse_rms(&x[start], n, eps);
    for (std::size_t j = 0; j < n; ++j) y[start + j] = scale(x[start + j], inv, w[j]);
  }
  return y;
}

}  // namespace

Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  if (w.empty() || x.size() % w.size() != 0)
    return fail(ErrorKind::ShapeMismatch, "rms_norm: x length must be multiple of weight len");
  return normalise_rows(x, w, eps, [](float v, float inv, float wj) { return (v * inv) * wj; });
}

Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w, float eps) {
  if (w.empty() || x.size() % w.size() != 0)
    return fail(ErrorKind::ShapeMismatch, "rms_norm_gemma: x length must be multiple of weight len");
  return normalise_rows(x, w, eps, [](float v, float inv, float wj) { return (wj + 1.0f) * (v * inv); });
}

}  // namespace vemo
