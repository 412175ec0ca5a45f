#pragma once

// The small operations every layer is put together from. They choose the kernel (pool, GPU,
// rotated weight; Gemma or plain norm; rotary mode), apply the model's flags, time the linear
// products and check the shapes the kernels do not check themselves.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vemo/inference/arena.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// Where a linear product's time is counted.
enum class LinearSlot : std::uint8_t {
  Mixer = 0,        // attention q/k/v/o, short-convolution and Gated DeltaNet projections
  FeedForward = 1,  // feed-forward blocks, Laurel, per-layer-input injection
  LmHead = 2,       // the output head
  Untimed = 3,      // AltUp products, per-layer-input projection
};

enum class RopeMode : std::uint32_t {
  Standard = 0,
  Partial = 1,
  Proportional = 2,  // as is every value above 1
};

// The norm epsilon of every runtime norm.
inline constexpr float NORM_EPS = 1e-6f;

// The array of a weight; empty when it holds none.
std::span<const float> weight_values(const LinearWeight& weight);

// x: rows x in_features; returns rows x out_features. Every linear product of the runtime.
Result<std::vector<float>> dispatch_linear(const Model& model, const LinearWeight& weight, std::span<const float> x,
                                           std::uint64_t out_features, std::uint64_t in_features, LinearSlot slot);

// dispatch_linear written into y (rows x out_features values), which the caller reuses.
Status dispatch_linear_into(const Model& model, const LinearWeight& weight, std::span<const float> x,
                            std::uint64_t out_features, std::uint64_t in_features, LinearSlot slot,
                            std::span<float> y);

// RMS norm of every run of w.size() values; (1 + w) scaling when `gemma` is set.
Result<std::vector<float>> norm_rows(bool gemma, std::span<const float> x, std::span<const float> w);

// norm_rows written into y (as long as x); y may be x itself.
Status norm_rows_into(bool gemma, std::span<const float> x, std::span<const float> w, std::span<float> y);

// x += y, or x += norm(y) with the model's norm style when a post-norm is given. x is
// unchanged on failure.
Status add_residual(const Model& model, std::vector<float>& x, std::span<const float> y,
                    const std::optional<std::vector<float>>& post_norm);

// add_residual that normalises y itself when a post-norm is given (y is scratch afterwards).
Status add_residual_in_place(const Model& model, std::span<float> x, std::span<float> y,
                             const std::optional<std::vector<float>>& post_norm);

// Rotates whole heads of one position in place.
Status rope_token(std::span<float> x, std::uint64_t head_dim, std::uint64_t position, float theta, RopeMode mode,
                  float factor);

// Row t of a rows x row_len block at position start_position + t. Rows before a failing one
// stay rotated.
Status rope_sequence(std::span<float> x, std::uint64_t rows, std::uint64_t row_len, std::uint64_t head_dim,
                     std::uint64_t start_position, float theta, RopeMode mode, float factor);

// rope_sequence with the angles of its positions taken from `tables` (made there once for all
// heads and layers at those positions): the same bits as computing them afresh.
Status rope_sequence(std::span<float> x, std::uint64_t rows, std::uint64_t row_len, std::uint64_t head_dim,
                     std::uint64_t start_position, float theta, RopeMode mode, float factor, RopeTables& tables);

// Per-head value norm: with the weight in the model's style; Gemma 4 and Gemma 3n scale every
// head to unit root mean square even without one; everyone else leaves v as it is.
Result<std::vector<float>> v_norm(const Model& model, std::vector<float> v, const std::optional<std::vector<float>>& weight,
                                  std::uint64_t head_dim);

// v_norm in place; `ones` is scratch for the weightless form.
Status v_norm_in_place(const Model& model, std::span<float> v, const std::optional<std::vector<float>>& weight,
                       std::uint64_t head_dim, std::vector<float>& ones);

struct GatedQuery {
  std::vector<float> queries;  // seq x num_heads x head_dim
  std::vector<float> gates;    // the same shape
};

// q holds, per position and head, head_dim query values followed by head_dim gate values.
Result<GatedQuery> split_gated_query(std::span<const float> q, std::uint64_t seq, std::uint64_t num_heads,
                                     std::uint64_t head_dim);

// split_gated_query written into queries and gates (seq x num_heads x head_dim values each).
Status split_gated_query_into(std::span<const float> q, std::uint64_t seq, std::uint64_t num_heads,
                              std::uint64_t head_dim, std::span<float> queries, std::span<float> gates);

// out[i] *= sigmoid(gate[i]).
Status sigmoid_gate(std::span<float> out, std::span<const float> gate);

}  // namespace vemo
