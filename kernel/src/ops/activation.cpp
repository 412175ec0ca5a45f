/*
 * Computes gated activations: each output is an activation of the gate value times the matching up
 * value, tanh-form GELU for geglu and SiLU for swiglu, spread over the pool in index chunks. The
 * allocating forms and the _into forms check lengths first; the _into forms write into a caller
 * buffer, which may alias gate or up because each index is read before it is written.
 */
#include "vemo/kernel/ops/activation.hpp"

#include <algorithm>
#include <cmath>

#include "vemo/kernel/pool.hpp"

namespace vemo {
namespace {

// An exponential or tanh per value: a thousand of them are worth a pool task.
constexpr std::size_t task_values = 1024;

// out[i] = unit(gate[i], up[i]); out may be gate or up.
template <class Unit>
void gated(std::span<const float> gate, std::span<const float> up, std::span<float> out, Unit unit) {
  pool::parallel_for(gate.size(), task_values, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) out[i] = unit(gate[i], up[i]);
  });
}

constexpr auto geglu_unit = [](float g, float u) { return gelu_tanh(g) * u; };
// gate times its sigmoid; for a very negative gate exp(-g) overflows to infinity and the sigmoid
// becomes zero instead of NaN.
constexpr auto swiglu_unit = [](float g, float u) { return ((1.0f / (std::exp(-g) + 1.0f)) * g) * u; };

}  // namespace

float gelu_tanh(float v) {
  // 0.7978846 is sqrt(2/pi); for example v = 0 gives 0, and a large positive v gives about v since
  // tanh nears 1.
  const float t = (((0.044715f * v) * v) * v + v) * 0.7978846f;
  return (std::tanh(t) + 1.0f) * (v * 0.5f);
}

Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) return fail(ErrorKind::ShapeMismatch, "geglu length mismatch");
  std::vector<float> out(gate.size());
  gated(gate, up, out, geglu_unit);
  return out;
}

Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) return fail(ErrorKind::ShapeMismatch, "swiglu length mismatch");
  std::vector<float> out(gate.size());
  gated(gate, up, out, swiglu_unit);
  return out;
}

Status geglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out) {
  if (gate.size() != up.size() || out.size() != gate.size())
    return fail(ErrorKind::ShapeMismatch, "geglu length mismatch");
  gated(gate, up, out, geglu_unit);
  return {};
}

Status swiglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out) {
  if (gate.size() != up.size() || out.size() != gate.size())
    return fail(ErrorKind::ShapeMismatch, "swiglu length mismatch");
  gated(gate, up, out, swiglu_unit);
  return {};
}

}  // namespace vemo
