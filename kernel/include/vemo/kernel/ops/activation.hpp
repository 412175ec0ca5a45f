#pragma once

#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// The tanh approximation of GELU.
float gelu_tanh(float v);

// gelu_tanh(gate_i) * up_i. Long lists spread over the pool; each value is computed alike.
Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up);

// (sigmoid(gate_i) * gate_i) * up_i.
Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up);

// The two written into out (as long as gate); out may be gate or up itself.
Status geglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out);
Status swiglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out);

}  // namespace vemo
