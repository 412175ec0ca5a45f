#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo {

// One step of a depthwise causal convolution. weight: hidden x kernel, taps oldest first, the
// last tap for the current input; state: hidden x (kernel - 1), each channel's previous inputs
// oldest first. Returns hidden outputs and shifts x into the state.
Result<std::vector<float>> short_conv_step(std::span<const float> x, std::span<const float> weight,
                                           std::span<float> state, std::uint64_t hidden, std::uint64_t kernel);

// The arguments of one Gated DeltaNet step; the lists are borrowed from the caller.
struct GatedDeltaArgs {
  std::span<const float> q;     // heads x dk
  std::span<const float> k;     // heads x dk
  std::span<const float> v;     // heads x dv
  std::span<const float> g;     // heads: decay, multiplied into the state as it is
  std::span<const float> beta;  // heads: write strength
  std::span<float> state;       // heads x dk x dv, updated in place
  std::uint64_t heads = 0;
  std::uint64_t dk = 0;
  std::uint64_t dv = 0;
};

// One token through the gated delta rule: per head, L2-normalised q and k, the state decayed by
// g, read with k, written with beta * (v - read), then read with q and scaled by 1 / sqrtf(dk).
// Returns heads x dv values; the state is unchanged when a check fails.
Result<std::vector<float>> gated_delta_step(const GatedDeltaArgs& args);

}  // namespace vemo
