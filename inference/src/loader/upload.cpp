/*
 * Copies a model's weight arrays to the CUDA context. Embeddings and heads go first, then the
 * per-layer embedding tables and AltUp projections, then each layer's mixer, optional blocks and
 * feed-forward weights. Absent arrays and unset optional weights count as success. The first
 * failed upload ends the walk, and its status is returned.
 */
#include "vemo/inference/model.hpp"

namespace vemo {
namespace {

Status upload(const CudaContext& cuda, const WeightArray& data) {
  // An empty array has nothing to send and succeeds.
  if (!data) return {};
  return cuda.upload_weight(*data);
}

Status upload(const CudaContext& cuda, const LinearWeight& weight) { return upload(cuda, weight.data); }

Status upload(const CudaContext& cuda, const std::optional<LinearWeight>& weight) {
  return weight ? upload(cuda, *weight) : Status{};
}

// Stops at the first failure.
template <class... Weights>
Status upload_all(const CudaContext& cuda, const Weights&... weights) {
  Status status;
  (void)((status = upload(cuda, weights)).has_value() && ...);
  return status;
}

Status upload_mixer(const CudaContext& cuda, const MixerWeights& mixer) {
  if (const auto* a = std::get_if<Attention>(&mixer)) return upload_all(cuda, a->q_proj, a->k_proj, a->v_proj, a->o_proj);
  if (const auto* c = std::get_if<ShortConv>(&mixer)) return upload_all(cuda, c->in_proj, c->out_proj);
  // Anything that is neither Attention nor ShortConv is taken as GatedDeltaNet.
  const auto& d = std::get<GatedDeltaNet>(mixer);
  return upload_all(cuda, d.in_proj, d.in_proj_ba, d.out_proj);
}

Status upload_ffn(const CudaContext& cuda, const FfnWeights& ffn) {
  if (const auto* dense = std::get_if<Dense>(&ffn)) return upload_all(cuda, dense->gate, dense->up, dense->down);
  const auto& moe = std::get<Moe>(ffn);
  // The router is sent before the experts, which follow in order.
  if (auto router = upload(cuda, moe.router); !router) return router;
  for (const ExpertWeights& expert : moe.experts) {
    if (auto uploaded = upload_all(cuda, expert.gate, expert.up, expert.down); !uploaded) return uploaded;
  }
  return {};
}

Status upload_layer(const CudaContext& cuda, const LayerWeights& layer) {
  if (auto mixer = upload_mixer(cuda, layer.mixer); !mixer) return mixer;
  if (layer.ple) {
    if (auto ple = upload_all(cuda, layer.ple->gate, layer.ple->proj); !ple) return ple;
  }
  if (layer.altup) {
    const AltUpWeights& a = *layer.altup;
    if (auto altup = upload_all(cuda, a.router, a.prediction_coefs, a.correction_coefs); !altup) return altup;
  }
  if (layer.laurel_weights) {
    const LaurelWeights& l = *layer.laurel_weights;
    if (auto laurel = upload_all(cuda, l.linear_left, l.linear_right); !laurel) return laurel;
  }
  return upload_ffn(cuda, layer.ffn);
}

}  // namespace

Status upload_weights(const CudaContext& cuda, const ModelWeights& weights) {
  if (auto heads = upload_all(cuda, weights.embed_tokens, weights.lm_head, weights.mm_projector, weights.action_head);
      !heads) {
    return heads;
  }
  if (weights.ple) {
    if (auto ple = upload_all(cuda, weights.ple->table, weights.ple->projection); !ple) return ple;
  }
  // altup_projections are walked before altup_unembed_projections, in the same way.
  for (const auto* list : {&weights.altup_projections, &weights.altup_unembed_projections}) {
    for (const LinearWeight& projection : *list) {
      if (auto uploaded = upload(cuda, projection); !uploaded) return uploaded;
    }
  }
  for (const LayerWeights& layer : weights.layers) {
    if (auto uploaded = upload_layer(cuda, layer); !uploaded) return uploaded;
  }
  return {};
}

}  // namespace vemo
