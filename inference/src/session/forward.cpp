#include "vemo/inference/forward.hpp"

#include <algorithm>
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

// One embedding row per id, times the embedding scale, into x (ids x hidden).
Status embed_rows(const Model& model, std::span<const std::uint32_t> ids, std::vector<float>& x) {
  const std::uint64_t hidden = model.config.hidden_size;
  const std::uint64_t vocab = model.config.vocab_size;
  if (hidden == 0) return fail(ErrorKind::ShapeMismatch, "hidden_size is 0");
  const std::span<const float> table = weight_values(model.weights.embed_tokens);
  if (vocab > table.size() / hidden || table.size() % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "embedding length {} not compatible with vocab={} hidden={}", table.size(),
                vocab, hidden);
  }
  if (vocab == 0) return fail(ErrorKind::ShapeMismatch, "vocab_size is 0: no embedding row for token {}", ids[0]);
  sized(x, ids.size() * hidden);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const std::uint64_t row = ids[t] < vocab ? ids[t] : ids[t] % vocab;
    std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(row * hidden), hidden,
                x.begin() + static_cast<std::ptrdiff_t>(t * hidden));
  }
  if (model.embed_scale != 1.0f) {
    for (float& v : x) v *= model.embed_scale;
  }
  return {};
}

// The layer's token mixer on its normalised input h. Attention writes into `out`; the
// one-position mixers return their own list, which takes the place of `out`.
Result<std::span<float>> token_mixer(const Pass& pass, std::uint64_t i, const LayerWeights& layer,
                                     std::span<const float> h, std::vector<float>& out) {
  if (const auto* attn = std::get_if<Attention>(&layer.mixer)) {
    const std::span<float> written = sized(out, h.size());
    if (Status s = attention_mixer(pass, i, *attn, h, written); !s) return fail(std::move(s.error()));
    return written;
  }
  Result<std::vector<float>> mixed = std::holds_alternative<ShortConv>(layer.mixer)
                                         ? short_conv_mixer(pass.model, pass.state, i, h)
                                         : gated_delta_mixer(pass.model, pass.state, i, h);
  if (!mixed) return fail(std::move(mixed.error()));
  out = std::move(*mixed);
  return std::span(out);
}

// A scalar within 1e-8 of 1 leaves x alone; NaN is applied.
void apply_layer_scalar(std::span<float> x, float scalar) {
  if (std::fabs(scalar - 1.0f) < 1e-8f) return;
  for (float& v : x) v *= scalar;
}

// The mixer input with AltUp streams: the normalised prediction of the active stream into h,
// Laurel beside it.
Status altup_mixer_input(const Pass& pass, const LayerWeights& layer, ActivationArena& arena) {
  if (Status s = altup_predict_into(pass.model, layer, arena.streams, pass.hidden, arena.predictions, arena.h); !s) {
    return s;
  }
  const std::vector<float>& active = arena.predictions[0];
  if (Status s = norm_rows_into(pass.model.gemma_norm, active, layer.input_norm, sized(arena.h, active.size())); !s) {
    return s;
  }
  return laurel_into(pass.model, layer, arena.h, pass.hidden, arena.laurel, arena.out);
}

// Layer i: input norm, token mixer, residual, feed-forward block and its residual, per-layer
// input, layer scalar. With AltUp streams an attention layer ends in the stream tail instead.
Status run_layer(const Pass& pass, std::uint64_t i, bool streams, const PerLayerInputs& ple) {
  const Model& model = pass.model;
  const LayerWeights& layer = model.weights.layers[i];
  ActivationArena& arena = pass.state.arena;
  std::vector<float>& x = arena.x;
  // Mixer input: rows x hidden.
  if (streams) {
    if (Status s = altup_mixer_input(pass, layer, arena); !s) return s;
  } else if (Status s = norm_rows_into(model.gemma_norm, x, layer.input_norm, sized(arena.h, x.size())); !s) {
    return s;
  }
  // Token mixer: rows x hidden.
  Result<std::span<float>> mixer_out = token_mixer(pass, i, layer, arena.h, arena.out);
  if (!mixer_out) return fail(std::move(mixer_out.error()));
  if (streams && std::holds_alternative<Attention>(layer.mixer)) return altup_layer_tail_into(model, i, ple, arena);
  // Mixer residual, through the post-mixer norm when the layer has one.
  if (Status s = add_residual_in_place(model, x, *mixer_out, layer.post_attn_norm); !s) return s;
  // Feed-forward block on the normalised stream, and its residual.
  const std::span<float> h2 = sized(arena.h, x.size());
  if (Status s = norm_rows_into(model.gemma_norm, x, layer.pre_ffn_norm, h2); !s) return s;
  const std::span<float> f = sized(arena.out, x.size());
  if (Status s = feed_forward_into(model, layer, h2, pass.hidden, f, arena.ffn_gate, arena.ffn_up); !s) return s;
  if (Status s = add_residual_in_place(model, x, f, layer.post_ffn_norm); !s) return s;
  // Per-layer input.
  if (Status s = ple_inject_into(model, x, layer, i, ple, arena.out); !s) return s;
  apply_layer_scalar(x, layer.layer_scalar);
  return {};
}

// Final norm of the last row of x, the output head (vocabulary x hidden) and the soft-cap.
Status output_logits(const Model& model, std::span<const float> x, ActivationArena& arena,
                     std::vector<float>& logits) {
  const std::uint64_t hidden = model.config.hidden_size;
  if (x.size() < hidden) {
    return fail(ErrorKind::ShapeMismatch, "hidden state of {} values holds no row of {}", x.size(), hidden);
  }
  const std::span<float> last = sized(arena.last, hidden);
  if (Status s = norm_rows_into(model.gemma_norm, x.last(hidden), model.weights.final_norm, last); !s) return s;
  const std::uint64_t head_len = weight_values(model.weights.lm_head).size();
  if (head_len % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "lm_head len {} not divisible by hidden {}", head_len, hidden);
  }
  const std::span<float> out = sized(logits, head_len / hidden);
  if (Status s = dispatch_linear_into(model, model.weights.lm_head, last, out.size(), hidden, LinearSlot::LmHead, out);
      !s) {
    return s;
  }
  if (model.final_logit_softcap && *model.final_logit_softcap > 0.0f) {
    const float cap = *model.final_logit_softcap;
    for (float& v : out) v = std::tanh(v / cap) * cap;
  }
  return {};
}

}  // namespace

Result<std::vector<float>> decode_step(Model& model, std::uint32_t id) {
  std::vector<float> logits;
  if (Status s = decode_step_into(model, id, logits); !s) return fail(std::move(s.error()));
  return logits;
}

Status decode_step_into(Model& model, std::uint32_t id, std::vector<float>& logits) {
  return forward_lent_state_into(model, std::span(&id, 1), logits);
}

Status forward_lent_state_into(Model& model, std::span<const std::uint32_t> ids, std::vector<float>& logits) {
  std::optional<DecodeState> state = std::exchange(model.decode_state, std::nullopt);
  if (!state) return fail(ErrorKind::InvalidParam, "decode state missing; call generate/prefill first");
  Status done = forward_positions_into(model, *state, ids, logits);
  model.decode_state = std::move(state);
  return done;
}

Result<std::vector<float>> forward_token(const Model& model, DecodeState& state, std::uint32_t id) {
  return forward_positions(model, state, std::span(&id, 1));
}

Result<std::vector<float>> forward_positions(const Model& model, DecodeState& state,
                                             std::span<const std::uint32_t> ids) {
  std::vector<float> logits;
  if (Status s = forward_positions_into(model, state, ids, logits); !s) return fail(std::move(s.error()));
  return logits;
}

Status forward_positions_into(const Model& model, DecodeState& state, std::span<const std::uint32_t> ids,
                              std::vector<float>& logits) {
  const std::uint64_t layers = model.weights.layers.size();
  if (ids.empty()) return fail(ErrorKind::InvalidParam, "forward pass needs at least one token");
  if (Status s = check_state_fits(state, layers); !s) return s;
  const Pass pass{model, state, ids.size(), state.position, model.config.hidden_size};
  std::vector<float>& x = state.arena.x;
  // Embedding: rows x hidden.
  if (Status s = embed_rows(model, ids, x); !s) return s;
  Result<PerLayerInputs> ple = ple_inputs(model, ids, x);
  if (!ple) return fail(std::move(ple.error()));
  const bool streams = altup_active(model);
  if (streams) {
    if (Status s = altup_init_streams_into(model, x, pass.hidden, state.arena.streams); !s) return s;
  }
  for (std::uint64_t i = 0; i < layers; ++i) {
    if (Status s = run_layer(pass, i, streams, *ple); !s) return s;
  }
  if (streams) {
    if (Status s = altup_unembed_into(model, state.arena.streams, pass.hidden, x, state.arena.h); !s) return s;
  }
  state.position += ids.size();
  return output_logits(model, x, state.arena, logits);
}

}  // namespace vemo
