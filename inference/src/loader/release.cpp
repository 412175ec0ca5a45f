#include <memory>

#include "vemo/inference/model.hpp"

namespace vemo {
namespace {

// Each helper frees what it is given at once, storage included.
template <class T>
void release(T& value) {
  T gone = std::move(value);
  value = T{};
}

// Folder, configuration texts, quantization label, tensor table, then the mapping.
void release_bundle(Bundle& bundle) {
  release(bundle.dir);
  release(bundle.config.layer_types);
  release(bundle.config.hidden_act);
  release(bundle.quantization);
  release(bundle.tensors);
  bundle.weight_map.reset();
}

void release_weights(ModelWeights& weights) {
  weights.embed_tokens.data.reset();
  for (LayerWeights& layer : weights.layers) release(layer);
  release(weights.layers);
  release(weights.final_norm);
  weights.lm_head.data.reset();
  weights.mm_projector.reset();
  weights.action_head.reset();
  weights.ple.reset();
  release(weights.altup_projections);
  release(weights.altup_unembed_projections);
}

}  // namespace

void drop_model(Model& model) {
  release_bundle(model.bundle);
  release_weights(model.weights);
  release(model.config.layer_types);
  release(model.config.hidden_act);
  model.tokenizer.reset();
  model.decode_state.reset();
  release(model.backend);
  // Device copies and the BLAS handle go first, then the runtime library, then cuBLAS.
  model.cuda.reset();
  model.profile_report.reset();
}

Model& Model::operator=(Model&& other) noexcept {
  if (this != &other) {
    drop_model(*this);
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

Model::~Model() { drop_model(*this); }

}  // namespace vemo
