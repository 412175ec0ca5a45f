#pragma once

// The working memory of the forward pass, held by the decode state: activation buffers sized
// by the first pass that needs them and reused by every later layer and pass, and the rotary
// angles of the positions in flight, computed once per pass instead of once per head and layer.

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/kernel/ops/rope.hpp"

namespace vemo {

// cos and sin of every pair of a head of d values with rotary base theta, for the positions
// [first, first + count), position-major.
struct RopeTable {
  float theta = 0.0f;
  std::uint64_t d = 0;
  std::vector<float> inverses;  // d / 2: 1 / powf(theta, 2i / d)
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::vector<float> cos;  // count x d / 2
  std::vector<float> sin;

  RopeAngles at(std::uint64_t pos) const;
};

// One table per rotary base and head width in use (a model has one to three).
struct RopeTables {
  std::vector<RopeTable> tables;

  // The table of (theta, d), made or extended to hold the positions [first, first + count).
  const RopeTable& cover(float theta, std::uint64_t d, std::uint64_t first, std::uint64_t count);
};

struct ActivationArena {
  std::vector<float> x;        // rows x hidden: the residual stream
  std::vector<float> h;        // rows x hidden: a layer's normalised input
  std::vector<float> out;      // rows x hidden: mixer or feed-forward output
  std::vector<float> q;        // rows x q_proj rows: the query projection
  std::vector<float> queries;  // rows x q_dim: gated queries, split from their gates
  std::vector<float> gates;    // rows x q_dim
  std::vector<float> attn;     // rows x q_dim: attention output
  std::vector<float> ffn_gate;  // rows x intermediate
  std::vector<float> ffn_up;    // rows x intermediate
  std::vector<float> last;      // hidden: the final norm of the last row
  std::vector<float> ones;      // head_dim ones: the weightless value norm
  // With AltUp streams (Gemma 3n):
  std::vector<std::vector<float>> streams;      // 4 x (rows x hidden)
  std::vector<std::vector<float>> predictions;  // 4 x (rows x hidden)
  std::vector<float> laurel;                    // rows x hidden: the Laurel output beside the mixer
  std::vector<float> side;                      // rows x hidden: the active stream through the tail
  RopeTables rope;
};

// buffer resized to n values, its storage kept: after the first pass of a size nothing is
// allocated. Returns the whole buffer.
std::span<float> sized(std::vector<float>& buffer, std::size_t n);

}  // namespace vemo
