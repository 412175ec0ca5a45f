#include "vemo/kernel/ops/activation.hpp"

#include <cmath>

namespace vemo {

float gelu_tanh(float v) {
  const float t = (((0.044715f * v) * v) * v + v) * 0.7978846f;
  return (std::tanh(t) + 1.0f) * (v * 0.5f);
}

Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) return fail(ErrorKind::ShapeMismatch, "geglu length mismatch");
  std::vector<float> out(gate.size());
  for (std::size_t i = 0; i < gate.size(); ++i) out[i] = gelu_tanh(gate[i]) * up[i];
  return out;
}

Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) return fail(ErrorKind::ShapeMismatch, "swiglu length mismatch");
  std::vector<float> out(gate.size());
  for (std::size_t i = 0; i < gate.size(); ++i) out[i] = ((1.0f / (std::exp(-gate[i]) + 1.0f)) * gate[i]) * up[i];
  return out;
}

}  // namespace vemo
