#pragma once

// AltUp streams and Laurel blocks: four parallel hidden-state streams instead of one, made
// from the scaled embeddings before the first layer, predicted before every attention layer's
// input norm and corrected in the layer's tail once its attention output is known, and merged
// back into one stream before the final norm. Every operation takes R positions at once, each
// a row of hidden values.

#include <cstdint>
#include <span>
#include <vector>

#include "vemo/inference/arena.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/per_layer_inputs.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// s0 (the active stream), s1, s2, s3; each R x hidden.
using AltUpStreams = std::vector<std::vector<float>>;

// The forms ending in _into write into lists the caller keeps (their storage reused, resized
// to the pass), so that a long prompt's pass allocates none of its rows x hidden lists per layer;
// their scratch lists hold nothing afterwards. Results are those of the plain forms.

// The pass carries four streams: a Gemma 3n model with three stream and three merge projections.
bool altup_active(const Model& model);

Result<AltUpStreams> altup_init_streams(const Model& model, std::span<const float> x, std::uint64_t hidden);
Status altup_init_streams_into(const Model& model, std::span<const float> x, std::uint64_t hidden,
                               AltUpStreams& streams);

// p rescaled per position to the root mean square of the same position of `reference`.
Result<std::vector<float>> altup_magnitude_match(std::span<const float> p, std::span<const float> reference,
                                                 std::uint64_t hidden);

// R x 4 modality values of v: tanh of the router on the normalised, 1/hidden-scaled rows.
Result<std::vector<float>> altup_router(const Model& model, const AltUpWeights& altup, std::span<const float> v,
                                        std::uint64_t hidden);

// Four predictions, each R x hidden.
Result<AltUpStreams> altup_predict(const Model& model, const LayerWeights& layer, const AltUpStreams& streams,
                                   std::uint64_t hidden);
Status altup_predict_into(const Model& model, const LayerWeights& layer, const AltUpStreams& streams,
                          std::uint64_t hidden, AltUpStreams& predictions, std::vector<float>& scratch);

// A new list of the length of h.
Result<std::vector<float>> laurel(const Model& model, const LayerWeights& layer, std::span<const float> h,
                                  std::uint64_t hidden);
Status laurel_into(const Model& model, const LayerWeights& layer, std::span<const float> h, std::uint64_t hidden,
                   std::vector<float>& out, std::vector<float>& scratch);

// Four corrected streams: each prediction moved by (activated - p0) times its coefficient.
Result<AltUpStreams> altup_correct(const Model& model, const LayerWeights& layer, const AltUpStreams& predictions,
                                   std::span<const float> activated, std::uint64_t hidden);
Status altup_correct_into(const Model& model, const LayerWeights& layer, const AltUpStreams& predictions,
                          std::span<const float> activated, std::uint64_t hidden, AltUpStreams& corrected,
                          std::vector<float>& scratch);

// values times the layer's correct_output_scale (one value, or one per hidden feature); a layer
// without AltUp leaves them.
Status altup_scale_output(const LayerWeights& layer, std::span<float> values, std::uint64_t hidden);

// Completes an attention layer in place of the ordinary residual, feed-forward, per-layer
// input and layer-scalar steps; the streams are replaced.
Status altup_layer_tail(const Model& model, AltUpStreams& streams, const AltUpStreams& predictions,
                        std::span<const float> laurel_out, std::span<const float> attention_out, std::uint64_t layer,
                        const PerLayerInputs& per_layer_inputs);

// altup_layer_tail on the arena's lists: streams and predictions, laurel beside the mixer
// output in out; h, out, side and the feed-forward lists are its scratch.
Status altup_layer_tail_into(const Model& model, std::uint64_t layer, const PerLayerInputs& per_layer_inputs,
                             ActivationArena& arena);

// One hidden state, R x hidden.
Result<std::vector<float>> altup_unembed(const Model& model, const AltUpStreams& streams, std::uint64_t hidden);
Status altup_unembed_into(const Model& model, const AltUpStreams& streams, std::uint64_t hidden,
                          std::vector<float>& out, std::vector<float>& scratch);

}  // namespace vemo
