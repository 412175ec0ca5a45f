#include "vemo/kernel/ops/rope.hpp"

#include <algorithm>
#include <cmath>

namespace vemo {
namespace {

// In every head of `head` values, turns pair (i, i + half) for i below `pairs` by the angle
// of pair i in a head of d values.
void rotate_heads(std::span<float> x, std::size_t head, std::size_t half, std::size_t pairs, std::size_t d,
                  std::uint64_t pos, float base) {
  const float p = static_cast<float>(pos);
  for (std::size_t start = 0; start < x.size(); start += head) {
    float* h = x.data() + start;
    for (std::size_t i = 0; i < pairs; ++i) {
      const float theta = std::pow(base, static_cast<float>(2 * i) / static_cast<float>(d));
      const float angle = (1.0f / theta) * p;
      const float c = std::cos(angle);
      const float s = std::sin(angle);
      const float a = h[i];
      const float b = h[i + half];
      h[i] = c * a - s * b;
      h[i + half] = s * a + c * b;
    }
  }
}

}  // namespace

Status rope_half(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos, float base) {
  if (head_dim == 0 || head_dim % 2 != 0)
    return fail(ErrorKind::ShapeMismatch, "rope_half head_dim must be positive even");
  if (x.size() % head_dim != 0) return fail(ErrorKind::ShapeMismatch, "rope_half x len not divisible by head_dim");
  const std::size_t half = head_dim / 2;
  rotate_heads(x, head_dim, half, half, head_dim, pos, base);
  return {};
}

Status rope_half_partial(std::span<float> x, std::uint64_t head_dim, std::uint64_t rotary_dim, std::uint64_t pos,
                         float base) {
  if (rotary_dim == 0 || rotary_dim % 2 != 0 || rotary_dim > head_dim)
    return fail(ErrorKind::ShapeMismatch, "rope_half_partial rotary_dim must be positive even and <= head_dim");
  if (rotary_dim == head_dim) return rope_half(x, head_dim, pos, base);
  if (x.size() % head_dim != 0)
    return fail(ErrorKind::ShapeMismatch, "rope_half_partial x len not divisible by head_dim");
  const std::size_t half = rotary_dim / 2;
  rotate_heads(x, head_dim, half, half, rotary_dim, pos, base);
  return {};
}

Status rope_half_proportional(std::span<float> x, std::uint64_t head_dim, float factor, std::uint64_t pos, float base) {
  // A factor within 1e-6 of 1 counts as 1, also just above it (1.0000001 from a config file).
  if (std::fabs(factor - 1.0f) < 1e-6f) return rope_half(x, head_dim, pos, base);
  if (!(factor >= 0.0f && factor <= 1.0f))
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional factor must be in [0, 1]");
  if (head_dim == 0 || head_dim % 2 != 0)
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional head_dim must be positive even");
  if (x.size() % head_dim != 0)
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional x len not divisible by head_dim");
  const auto n = static_cast<std::uint64_t>((factor * static_cast<float>(head_dim)) * 0.5f);
  const std::size_t half = head_dim / 2;
  rotate_heads(x, head_dim, half, std::min<std::uint64_t>(n, half), head_dim, pos, base);
  return {};
}

}  // namespace vemo
