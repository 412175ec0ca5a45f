#pragma once

#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// Root-mean-square norm of each row of x (rows as long as w): y = (x * inv) * w with
// inv = 1 / sqrtf(sum of squares / n + eps), the sum taken in index order. Many rows spread
// over the pool; each row comes out as on one thread.
Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps);

// The same with the (1 + w) scaling: y = (w + 1) * (x * inv).
Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w, float eps);

// The two norms written into y (as long as x); y may be x itself, for a norm in place.
Status rms_norm_into(std::span<const float> x, std::span<const float> w, float eps, std::span<float> y);
Status rms_norm_gemma_into(std::span<const float> x, std::span<const float> w, float eps, std::span<float> y);

}  // namespace vemo
