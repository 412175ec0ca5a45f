#include "vemo/inference/forward.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "pass.hpp"
#include "vemo/inference/altup.hpp"
#include "vemo/inference/feed_forward.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/inference/per_layer_inputs.hpp"
#include "vemo/inference/recurrent_mixers.hpp"

namespace vemo {
namespace {

// The caches are indexed by layer; a state made for another layer list would run past them.
Status check_state_fits(const DecodeState& state, std::uint64_t layers) {
  const bool fits = state.key_cache.size() >= layers && state.value_cache.size() >= layers &&
                    state.conv_state.size() >= layers && state.recurrent_state.size() >= layers;
  if (!fits) {
    return fail(ErrorKind::ShapeMismatch, "decode state holds {} layers, model has {}", state.key_cache.size(), layers);
  }
  return {};
}

// F1: one embedding row per id, times the embedding scale.
Result<std::vector<float>> embed_rows(const Model& model, std::span<const std::uint32_t> ids) {
  const std::uint64_t hidden = model.config.hidden_size;
  const std::uint64_t vocab = model.config.vocab_size;
  if (hidden == 0) return fail(ErrorKind::ShapeMismatch, "hidden_size is 0");
  const std::span<const float> table = weight_values(model.weights.embed_tokens);
  if (vocab > table.size() / hidden || table.size() % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "embedding length {} not compatible with vocab={} hidden={}", table.size(),
                vocab, hidden);
  }
  if (vocab == 0) return fail(ErrorKind::ShapeMismatch, "vocab_size is 0: no embedding row for token {}", ids[0]);
  std::vector<float> x;
  x.reserve(ids.size() * hidden);
  for (const std::uint32_t id : ids) {
    const std::uint64_t row = id < vocab ? id : id % vocab;
    const std::span<const float> values = table.subspan(row * hidden, hidden);
    x.insert(x.end(), values.begin(), values.end());
  }
  if (model.embed_scale != 1.0f) {
    for (float& v : x) v *= model.embed_scale;
  }
  return x;
}

// L2: the layer's token mixer on its normalised input.
Result<std::vector<float>> token_mixer(const Pass& pass, std::uint64_t i, const LayerWeights& layer,
                                       std::span<const float> h) {
  if (const auto* attn = std::get_if<Attention>(&layer.mixer)) return attention_mixer(pass, i, *attn, h);
  if (std::holds_alternative<ShortConv>(layer.mixer)) return short_conv_mixer(pass.model, pass.state, i, h);
  return gated_delta_mixer(pass.model, pass.state, i, h);
}

// L6: a scalar within 1e-8 of 1 leaves x alone; NaN is applied.
void apply_layer_scalar(std::vector<float>& x, float scalar) {
  if (std::fabs(scalar - 1.0f) < 1e-8f) return;
  for (float& v : x) v *= scalar;
}

// L1 with AltUp streams: the normalised prediction of the active stream, Laurel beside it.
Result<std::vector<float>> altup_mixer_input(const Pass& pass, const LayerWeights& layer, const AltUpStreams& streams,
                                             AltUpStreams& predictions, std::vector<float>& laurel_out) {
  Result<AltUpStreams> predicted = altup_predict(pass.model, layer, streams, pass.hidden);
  if (!predicted) return fail(std::move(predicted.error()));
  if (predicted->empty()) return fail(ErrorKind::Format, "Gemma-3n predict expects 4 streams");
  predictions = std::move(*predicted);
  Result<std::vector<float>> h = norm_rows(pass.model.gemma_norm, predictions[0], layer.input_norm);
  if (!h) return h;
  Result<std::vector<float>> lo = laurel(pass.model, layer, *h, pass.hidden);
  if (!lo) return lo;
  laurel_out = std::move(*lo);
  return h;
}

// L1 to L6 for layer i. With AltUp streams an attention layer ends in the stream tail.
Status run_layer(const Pass& pass, std::uint64_t i, std::vector<float>& x, std::optional<AltUpStreams>& streams,
                 const PerLayerInputs& ple) {
  const Model& model = pass.model;
  const LayerWeights& layer = model.weights.layers[i];
  // L1.
  AltUpStreams predictions;
  std::vector<float> laurel_out;
  Result<std::vector<float>> h = streams ? altup_mixer_input(pass, layer, *streams, predictions, laurel_out)
                                         : norm_rows(model.gemma_norm, x, layer.input_norm);
  if (!h) return fail(std::move(h.error()));
  // L2.
  Result<std::vector<float>> mixer_out = token_mixer(pass, i, layer, *h);
  if (!mixer_out) return fail(std::move(mixer_out.error()));
  // L3.
  if (streams && std::holds_alternative<Attention>(layer.mixer)) {
    return altup_layer_tail(model, *streams, predictions, laurel_out, *mixer_out, i, ple);
  }
  if (Status s = add_residual(model, x, *mixer_out, layer.post_attn_norm); !s) return s;
  // L4.
  Result<std::vector<float>> h2 = norm_rows(model.gemma_norm, x, layer.pre_ffn_norm);
  if (!h2) return fail(std::move(h2.error()));
  Result<std::vector<float>> f = feed_forward(model, layer, *h2, pass.hidden);
  if (!f) return fail(std::move(f.error()));
  if (Status s = add_residual(model, x, *f, layer.post_ffn_norm); !s) return s;
  // L5.
  if (Status s = ple_inject_into(model, x, layer, i, ple); !s) return s;
  // L6.
  apply_layer_scalar(x, layer.layer_scalar);
  return {};
}

// F7 to F9 on the last row of x.
Result<std::vector<float>> output_logits(const Model& model, std::span<const float> x) {
  const std::uint64_t hidden = model.config.hidden_size;
  if (x.size() < hidden) {
    return fail(ErrorKind::ShapeMismatch, "hidden state of {} values holds no row of {}", x.size(), hidden);
  }
  // F7.
  Result<std::vector<float>> last = norm_rows(model.gemma_norm, x.last(hidden), model.weights.final_norm);
  if (!last) return last;
  // F8.
  const std::uint64_t head_len = weight_values(model.weights.lm_head).size();
  if (head_len % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "lm_head len {} not divisible by hidden {}", head_len, hidden);
  }
  Result<std::vector<float>> logits =
      dispatch_linear(model, model.weights.lm_head, *last, head_len / hidden, hidden, LinearSlot::LmHead);
  if (!logits) return logits;
  // F9.
  if (model.final_logit_softcap && *model.final_logit_softcap > 0.0f) {
    const float cap = *model.final_logit_softcap;
    for (float& v : *logits) v = std::tanh(v / cap) * cap;
  }
  return logits;
}

}  // namespace

Result<std::vector<float>> decode_step(Model& model, std::uint32_t id) {
  std::optional<DecodeState> state = std::exchange(model.decode_state, std::nullopt);
  if (!state) return fail(ErrorKind::InvalidParam, "decode state missing; call generate/prefill first");
  Result<std::vector<float>> logits = forward_token(model, *state, id);
  model.decode_state = std::move(state);
  return logits;
}

Result<std::vector<float>> forward_token(const Model& model, DecodeState& state, std::uint32_t id) {
  return forward_positions(model, state, std::span(&id, 1));
}

Result<std::vector<float>> forward_positions(const Model& model, DecodeState& state,
                                             std::span<const std::uint32_t> ids) {
  const std::uint64_t layers = model.weights.layers.size();
  if (ids.empty()) return fail(ErrorKind::InvalidParam, "forward pass needs at least one token");
  if (Status s = check_state_fits(state, layers); !s) return fail(std::move(s.error()));
  const Pass pass{model, state, ids.size(), state.position, model.config.hidden_size};
  // F1.
  Result<std::vector<float>> x = embed_rows(model, ids);
  if (!x) return x;
  // F2.
  Result<PerLayerInputs> ple = ple_inputs(model, ids, *x);
  if (!ple) return fail(std::move(ple.error()));
  // F3.
  std::optional<AltUpStreams> streams;
  if (altup_active(model)) {
    Result<AltUpStreams> made = altup_init_streams(model, *x, pass.hidden);
    if (!made) return fail(std::move(made.error()));
    streams = std::move(*made);
  }
  // F4.
  for (std::uint64_t i = 0; i < layers; ++i) {
    if (Status s = run_layer(pass, i, *x, streams, *ple); !s) return fail(std::move(s.error()));
  }
  // F5.
  if (streams) {
    x = altup_unembed(model, *streams, pass.hidden);
    if (!x) return x;
  }
  // F6.
  state.position += ids.size();
  // F7 to F9.
  return output_logits(model, *x);
}

}  // namespace vemo
