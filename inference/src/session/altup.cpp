#include "vemo/inference/altup.hpp"

namespace vemo {
namespace {

std::unexpected<EngineError> altup_not_built() {
  return fail(ErrorKind::Unsupported, "AltUp streams are not supported yet");
}

}  // namespace

bool altup_active(const Model& model) {
  return model.is_gemma3n && model.weights.altup_projections.size() == 3 &&
         model.weights.altup_unembed_projections.size() == 3;
}

// Frame placeholders below: the stream operations and Laurel are completed separately.

Result<AltUpStreams> altup_init_streams(const Model&, std::span<const float>, std::uint64_t) {
  return altup_not_built();
}

Result<AltUpStreams> altup_predict(const Model&, const LayerWeights&, const AltUpStreams&, std::uint64_t) {
  return altup_not_built();
}

Result<std::vector<float>> laurel(const Model&, const LayerWeights&, std::span<const float>, std::uint64_t) {
  return altup_not_built();
}

Status altup_layer_tail(const Model&, AltUpStreams&, const AltUpStreams&, std::span<const float>,
                        std::span<const float>, std::uint64_t, const PerLayerInputs&) {
  return altup_not_built();
}

Result<std::vector<float>> altup_unembed(const Model&, const AltUpStreams&, std::uint64_t) {
  return altup_not_built();
}

}  // namespace vemo
