/*
 * Carries a Gemma-3n hidden state as four AltUp streams, stream 0 the active one.
 * altup_init_streams projects the input into streams 1 to 3 and rescales them to its per-position
 * magnitude; per layer, altup_predict mixes all four with router-made coefficients, and
 * altup_layer_tail adds the attention and Laurel results, runs the feed-forward block, applies the
 * correct step and adds the per-layer input to streams 1 to 3. altup_unembed merges the streams
 * back by projecting, magnitude-matching and averaging. Each `_into` form writes into caller
 * buffers; its plain twin wraps it with fresh ones.
 */
#include "vemo/inference/altup.hpp"

#include <algorithm>
#include <cmath>

#include "vemo/inference/arena.hpp"
#include "vemo/inference/feed_forward.hpp"
#include "vemo/inference/layer_primitives.hpp"

namespace vemo {
namespace {

// Stream 0 is the input itself, so set-up and merge each need STREAMS - 1 projections.
constexpr std::size_t STREAMS = 4;
// Scales the sum of the attention and Laurel results in the layer tail.
constexpr float INV_SQRT2 = 0.70710677f;

std::unexpected<EngineError> missing_altup() { return fail(ErrorKind::Format, "Gemma-3n layer missing AltUp"); }

// Every list computes element by element against the active one.
Status check_same_lengths(const AltUpStreams& lists, std::size_t length, const char* what) {
  // Only the outer count is fixed by the caller; this checks each list's own length.
  for (std::size_t j = 0; j < lists.size(); ++j) {
    if (lists[j].size() != length) {
      return fail(ErrorKind::ShapeMismatch, "AltUp {} {} holds {} values, expected {}", what, j, lists[j].size(),
                  length);
    }
  }
  return {};
}

// Stream set-up and merge index three model-wide projections.
Status check_projections(const std::vector<LinearWeight>& projections, const char* what) {
  if (projections.size() != STREAMS - 1) {
    return fail(ErrorKind::Format, "Gemma-3n AltUp needs 3 {} projections, has {}", what, projections.size());
  }
  return {};
}

// row must be non-empty; every caller passes a slice of `hidden` values, with hidden checked
// non-zero.
float mean_square(std::span<const float> row) {
  float sum = 0.0f;
  for (const float v : row) sum += v * v;
  return sum / static_cast<float>(row.size());
}

}  // namespace

// Both projection lists must hold exactly three entries, the count check_projections demands.
bool altup_active(const Model& model) {
  return model.is_gemma3n && model.weights.altup_projections.size() == 3 &&
         model.weights.altup_unembed_projections.size() == 3;
}

namespace {

// altup_magnitude_match on p itself.
Status magnitude_match_in_place(std::span<float> p, std::span<const float> reference, std::uint64_t hidden) {
  // p holds whole positions of `hidden` values; hidden 4 and 12 values make three positions, each
  // scaled on its own.
  if (p.size() != reference.size() || hidden == 0 || p.size() % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "Gemma-3n magnitude match length mismatch");
  }
  for (std::size_t start = 0; start < p.size(); start += hidden) {
    const float mp = mean_square(p.subspan(start, hidden));
    const float mr = mean_square(reference.subspan(start, hidden));
    const float floored = mp >= 1e-5f ? mp : 1e-5f;  // a NaN takes the floor too
    // The scale is the ratio of the two RMS values, so p takes the reference's RMS; mean squares 4
    // for p and 1 for the reference give scale 0.5.
    const float scale = std::sqrt(mr) / std::sqrt(floored);
    for (std::size_t e = start; e < start + hidden; ++e) p[e] *= scale;
  }
  return {};
}

}  // namespace

Result<std::vector<float>> altup_magnitude_match(std::span<const float> p, std::span<const float> reference,
                                                 std::uint64_t hidden) {
  // The input p is copied; only the copy is rescaled.
  std::vector<float> out(p.begin(), p.end());
  if (Status s = magnitude_match_in_place(out, reference, hidden); !s) return fail(std::move(s.error()));
  return out;
}

Status altup_init_streams_into(const Model& model, std::span<const float> x, std::uint64_t hidden,
                               AltUpStreams& streams) {
  const std::vector<LinearWeight>& projections = model.weights.altup_projections;
  if (Status s = check_projections(projections, "stream"); !s) return s;
  // Existing stream buffers are kept and refilled rather than rebuilt.
  streams.resize(STREAMS);
  streams[0].assign(x.begin(), x.end());
  for (std::size_t j = 1; j < STREAMS; ++j) {
    const std::span<float> projected = sized(streams[j], x.size());
    // Stream j uses projection j - 1, hidden to hidden, so x must hold whole positions.
    if (Status s = dispatch_linear_into(model, projections[j - 1], x, hidden, hidden, LinearSlot::Untimed, projected);
        !s) {
      return s;
    }
    // Each projected stream is rescaled, position by position, to the magnitude of x.
    if (Status s = magnitude_match_in_place(projected, x, hidden); !s) return s;
  }
  return {};
}

Result<AltUpStreams> altup_init_streams(const Model& model, std::span<const float> x, std::uint64_t hidden) {
  AltUpStreams streams;
  if (Status s = altup_init_streams_into(model, x, hidden, streams); !s) return fail(std::move(s.error()));
  return streams;
}

namespace {

// altup_router with the normalised rows made in `scratch`.
Result<std::vector<float>> router_with(const Model& model, const AltUpWeights& altup, std::span<const float> v,
                                       std::uint64_t hidden, std::vector<float>& scratch) {
  // The norm weights must span one position.
  if (altup.router_norm.size() != hidden) {
    return fail(ErrorKind::ShapeMismatch, "Gemma-3n altup.router_norm dim mismatch");
  }
  // Normalised rows, scaled by 1/hidden.
  const std::span<float> n = sized(scratch, v.size());
  // scratch is overwritten; its earlier contents do not matter.
  if (Status s = norm_rows_into(model.gemma_norm, v, altup.router_norm, n); !s) return fail(std::move(s.error()));
  const float inv_hidden = 1.0f / static_cast<float>(hidden);
  for (float& value : n) value *= inv_hidden;
  // Modalities: tanh of the router product.
  Result<std::vector<float>> m = dispatch_linear(model, altup.router, n, STREAMS, hidden, LinearSlot::Untimed);
  if (!m) return m;
  // The router gives STREAMS values per position; tanh keeps each in (-1, 1).
  for (float& value : *m) value = std::tanh(value);
  return m;
}

}  // namespace

Result<std::vector<float>> altup_router(const Model& model, const AltUpWeights& altup, std::span<const float> v,
                                        std::uint64_t hidden) {
  // A fresh scratch per call; altup_predict_into and altup_correct_into pass a caller buffer
  // instead.
  std::vector<float> scratch;
  return router_with(model, altup, v, hidden, scratch);
}

Status altup_predict_into(const Model& model, const LayerWeights& layer, const AltUpStreams& streams,
                          std::uint64_t hidden, AltUpStreams& predictions, std::vector<float>& scratch) {
  if (!layer.altup) return missing_altup();
  if (streams.size() != STREAMS) return fail(ErrorKind::Format, "Gemma-3n predict expects 4 streams");
  const std::vector<float>& s0 = streams[0];
  if (Status s = check_same_lengths(streams, s0.size(), "stream"); !s) return s;
  // Prediction coefficients: 16 per position, from the modalities of s0.
  Result<std::vector<float>> m = router_with(model, *layer.altup, s0, hidden, scratch);
  // scratch now holds s0's normalised rows and may be reused by the caller.
  if (!m) return fail(std::move(m.error()));
  // Maps each position's four modalities to sixteen coefficients, read as four rows of four, row j
  // for prediction j.
  Result<std::vector<float>> q =
      dispatch_linear(model, layer.altup->prediction_coefs, *m, STREAMS * STREAMS, STREAMS, LinearSlot::Untimed);
  if (!q) return fail(std::move(q.error()));
  // Predictions: s_j + sum over k of q(j, k) x s_k, added in k order.
  predictions.resize(STREAMS);
  // Every prediction starts at zero, sized like s0, and each whole position is then overwritten.
  for (std::vector<float>& p : predictions) p.assign(s0.size(), 0.0f);
  for (std::size_t start = 0, pos = 0; start < s0.size(); start += hidden, ++pos) {
    const float* coefs = q->data() + pos * STREAMS * STREAMS;
    for (std::size_t j = 0; j < STREAMS; ++j) {
      const float* qj = coefs + j * STREAMS;
      for (std::size_t e = start; e < start + hidden; ++e) {
        // With row j = (0.5, 0, 0, 0), p_j[e] = s_j[e] + 0.5 * s0[e]; an all-zero row leaves p_j =
        // s_j.
        predictions[j][e] = (((streams[j][e] + qj[0] * streams[0][e]) + qj[1] * streams[1][e]) +
                             qj[2] * streams[2][e]) +
                            qj[3] * streams[3][e];
      }
    }
  }
  return {};
}

Result<AltUpStreams> altup_predict(const Model& model, const LayerWeights& layer, const AltUpStreams& streams,
                                   std::uint64_t hidden) {
  AltUpStreams predictions;
  std::vector<float> scratch;
  if (Status s = altup_predict_into(model, layer, streams, hidden, predictions, scratch); !s) {
    return fail(std::move(s.error()));
  }
  return predictions;
}

Status laurel_into(const Model& model, const LayerWeights& layer, std::span<const float> h, std::uint64_t hidden,
                   std::vector<float>& out, std::vector<float>& scratch) {
  // A Gemma-3n layer without Laurel weights fails here, before any buffer is touched.
  if (!layer.laurel_weights) return fail(ErrorKind::Format, "Gemma-3n layer missing Laurel");
  const LaurelWeights& lw = *layer.laurel_weights;
  // Low-rank product, normalised in place.
  Result<std::vector<float>> t = dispatch_linear(model, lw.linear_left, h, lw.rank, hidden, LinearSlot::FeedForward);
  // t holds rank values per position, from linear_left mapping hidden to rank.
  if (!t) return fail(std::move(t.error()));
  // v is sized to the positions in t times hidden; rank 64 over 3 positions gives 192 values in t
  // and 3 * hidden in v. Rank 0 gives an empty v.
  const std::span<float> v = sized(scratch, lw.rank == 0 ? 0 : t->size() / lw.rank * hidden);
  if (Status s = dispatch_linear_into(model, lw.linear_right, *t, hidden, lw.rank, LinearSlot::FeedForward, v); !s) {
    return s;
  }
  // v is both input and output of the norm.
  if (Status s = norm_rows_into(model.gemma_norm, v, lw.post_laurel_norm, v); !s) return s;
  // Residual: h plus the normalised product.
  out.assign(h.begin(), h.end());
  // Only the overlap is summed; any extra values of out stay equal to h.
  const std::size_t n = std::min(out.size(), v.size());
  for (std::size_t e = 0; e < n; ++e) out[e] = v[e] + out[e];
  return {};
}

Result<std::vector<float>> laurel(const Model& model, const LayerWeights& layer, std::span<const float> h,
                                  std::uint64_t hidden) {
  std::vector<float> out, scratch;
  if (Status s = laurel_into(model, layer, h, hidden, out, scratch); !s) return fail(std::move(s.error()));
  return out;
}

Status altup_correct_into(const Model& model, const LayerWeights& layer, const AltUpStreams& predictions,
                          std::span<const float> activated, std::uint64_t hidden, AltUpStreams& corrected,
                          std::vector<float>& scratch) {
  if (!layer.altup) return missing_altup();
  if (predictions.size() != STREAMS) return fail(ErrorKind::Format, "Gemma-3n correct expects 4 predictions");
  if (Status s = check_same_lengths(predictions, activated.size(), "prediction"); !s) return s;
  // Correction coefficients: 4 per position, from the modalities of the activated output, plus one.
  Result<std::vector<float>> m = router_with(model, *layer.altup, activated, hidden, scratch);
  // scratch is reused for the normalised rows of `activated`.
  if (!m) return fail(std::move(m.error()));
  Result<std::vector<float>> k =
      dispatch_linear(model, layer.altup->correction_coefs, *m, STREAMS, STREAMS, LinearSlot::Untimed);
  if (!k) return fail(std::move(k.error()));
  // A raw coefficient of 0 becomes 1, so the prediction moves by the full innovation; for stream 0
  // that yields exactly `activated`.
  for (float& value : *k) value += 1.0f;
  // Each prediction moves by the innovation (activated - p0) times its coefficient.
  const std::vector<float>& p0 = predictions[0];
  corrected.resize(STREAMS);
  for (std::size_t j = 0; j < STREAMS; ++j) {
    std::vector<float>& out = corrected[j];
    out.assign(predictions[j].begin(), predictions[j].end());
    for (std::size_t start = 0, pos = 0; start < out.size(); start += hidden, ++pos) {
      // Four coefficients per position, one per stream, at pos * STREAMS + j.
      const float coef = (*k)[pos * STREAMS + j];
      for (std::size_t e = start; e < start + hidden; ++e) out[e] = (activated[e] - p0[e]) * coef + out[e];
    }
  }
  return {};
}

Result<AltUpStreams> altup_correct(const Model& model, const LayerWeights& layer, const AltUpStreams& predictions,
                                   std::span<const float> activated, std::uint64_t hidden) {
  AltUpStreams corrected;
  std::vector<float> scratch;
  if (Status s = altup_correct_into(model, layer, predictions, activated, hidden, corrected, scratch); !s) {
    return fail(std::move(s.error()));
  }
  return corrected;
}

Status altup_scale_output(const LayerWeights& layer, std::span<float> values, std::uint64_t hidden) {
  // Without AltUp weights the values are left unchanged and the call succeeds.
  if (!layer.altup) return {};
  const std::vector<float>& scale = layer.altup->correct_output_scale;
  // A single value scales every element, whatever the length.
  if (scale.size() == 1) {
    for (float& v : values) v *= scale[0];
    return {};
  }
  if (scale.size() != hidden) {
    return fail(ErrorKind::ShapeMismatch, "altup.correct_output_scale len {} != hidden {}", scale.size(), hidden);
  }
  // A trailing incomplete position is left alone.
  for (std::size_t start = 0; hidden > 0 && start + hidden <= values.size(); start += hidden) {
    // hidden 0 runs no positions.
    for (std::size_t k = 0; k < hidden; ++k) values[start + k] *= scale[k];
  }
  return {};
}

Status altup_layer_tail_into(const Model& model, std::uint64_t layer, const PerLayerInputs& per_layer_inputs,
                             ActivationArena& arena) {
  const AltUpStreams& predictions = arena.predictions;
  // Inputs live in the arena: predictions, the attention output in arena.out and the Laurel output
  // in arena.laurel. The result lands in arena.streams, while arena.out, arena.h and arena.side
  // are reused as scratch, so the attention output does not survive.
  if (layer >= model.weights.layers.size() || predictions.empty()) {
    return fail(ErrorKind::Format, "Gemma-3n layer tail needs layer {} and its predictions", layer);
  }
  const LayerWeights& lw = model.weights.layers[layer];
  const std::uint64_t hidden = model.config.hidden_size;
  // Attention residual on the active prediction.
  std::vector<float>& t = arena.side;
  // t, in arena.side, starts as prediction 0.
  t.assign(predictions[0].begin(), predictions[0].end());
  if (Status s = add_residual_in_place(model, t, arena.out, lw.post_attn_norm); !s) return s;
  // Laurel average, in place.
  if (arena.laurel.size() != t.size()) {
    return fail(ErrorKind::ShapeMismatch, "Laurel output of {} values beside {} attention values",
                arena.laurel.size(), t.size());
  }
  // t = 1 and Laurel = 1 give 2 * 0.7071 = 1.414.
  for (std::size_t e = 0; e < t.size(); ++e) t[e] = (t[e] + arena.laurel[e]) * INV_SQRT2;
  // Feed-forward block and its residual.
  const std::span<float> h = sized(arena.h, t.size());
  // arena.h takes the normalised rows here and is free again after the feed-forward block.
  if (Status s = norm_rows_into(model.gemma_norm, t, lw.pre_ffn_norm, h); !s) return s;
  // arena.out is reused for the feed-forward output once the attention output has been consumed.
  const std::span<float> f = sized(arena.out, t.size());
  if (Status s = feed_forward_into(model, lw, h, hidden, f, arena.ffn_gate, arena.ffn_up); !s) return s;
  if (Status s = add_residual_in_place(model, t, f, lw.post_ffn_norm); !s) return s;
  // Correct step: the streams become the corrected predictions.
  if (Status s = altup_correct_into(model, lw, predictions, t, hidden, arena.streams, arena.h); !s) return s;
  // Output scale, on a copy: s0 itself keeps its unscaled values.
  AltUpStreams& streams = arena.streams;
  // first is arena.side, the same buffer as t; t is not read again after the correct step.
  std::vector<float>& first = arena.side;
  first.assign(streams[0].begin(), streams[0].end());
  if (Status s = altup_scale_output(lw, first, hidden); !s) return s;
  // Per-layer input, from the scaled copy; it reaches every stream but the active one.
  Result<bool> injected = ple_inject_to(model, first, lw, layer, per_layer_inputs, arena.out);
  // When nothing is injected, every stream keeps its corrected values.
  if (!injected) return fail(std::move(injected.error()));
  if (*injected) {
    const std::vector<float>& y = arena.out;
    for (std::size_t j = 1; j < streams.size(); ++j) {
      // Only the overlap of each stream with the injected values is summed.
      const std::size_t n = std::min(streams[j].size(), y.size());
      for (std::size_t e = 0; e < n; ++e) streams[j][e] = y[e] + streams[j][e];
    }
  }
  return {};
}

Status altup_layer_tail(const Model& model, AltUpStreams& streams, const AltUpStreams& predictions,
                        std::span<const float> laurel_out, std::span<const float> attention_out, std::uint64_t layer,
                        const PerLayerInputs& per_layer_inputs) {
  // A fresh arena per call: the inputs are copied in and only the streams are copied back.
  ActivationArena arena;
  arena.streams = streams;
  arena.predictions = predictions;
  arena.laurel.assign(laurel_out.begin(), laurel_out.end());
  arena.out.assign(attention_out.begin(), attention_out.end());
  if (Status s = altup_layer_tail_into(model, layer, per_layer_inputs, arena); !s) return s;
  streams = std::move(arena.streams);
  return {};
}

Status altup_unembed_into(const Model& model, const AltUpStreams& streams, std::uint64_t hidden,
                          std::vector<float>& out, std::vector<float>& scratch) {
  // Fails when the stream count is wrong, before any output is written.
  if (streams.size() != STREAMS) return fail(ErrorKind::Format, "Gemma-3n unembed expects 4 AltUp streams");
  const std::vector<LinearWeight>& projections = model.weights.altup_unembed_projections;
  if (Status s = check_projections(projections, "unembed"); !s) return s;
  // Merge: each further stream projected back, matched to the unchanged active one and
  // added in stream order.
  const std::vector<float>& s0 = streams[0];
  // out starts as stream 0, whose values are never rescaled here.
  out.assign(s0.begin(), s0.end());
  for (std::size_t i = 0; i < STREAMS - 1; ++i) {
    const std::vector<float>& si = streams[i + 1];
    // Sized to the whole positions of stream i + 1; hidden 0 gives an empty span.
    const std::span<float> projected = sized(scratch, hidden == 0 ? 0 : si.size() / hidden * hidden);
    if (Status s = dispatch_linear_into(model, projections[i], si, hidden, hidden, LinearSlot::Untimed, projected);
        !s) {
      return s;
    }
    // Rescaled to s0's per-position magnitude before being added.
    if (Status s = magnitude_match_in_place(projected, s0, hidden); !s) return s;
    for (std::size_t e = 0; e < out.size(); ++e) out[e] = projected[e] + out[e];
  }
  // Average of the four.
  for (float& v : out) v *= 0.25f;
  // The factor 0.25 is 1 / STREAMS, so out is the mean of s0 and the three matched projections.
  return {};
}

Result<std::vector<float>> altup_unembed(const Model& model, const AltUpStreams& streams, std::uint64_t hidden) {
  std::vector<float> out, scratch;
  if (Status s = altup_unembed_into(model, streams, hidden, out, scratch); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace vemo
