#include "vemo/inference/recurrent_mixers.hpp"

namespace vemo {

// Frame placeholders: the mixers themselves are completed separately.

Result<std::vector<float>> short_conv_mixer(const Model&, DecodeState&, std::uint64_t, std::span<const float>) {
  return fail(ErrorKind::Unsupported, "short-convolution layers are not supported yet");
}

Result<std::vector<float>> gated_delta_mixer(const Model&, DecodeState&, std::uint64_t, std::span<const float>) {
  return fail(ErrorKind::Unsupported, "Gated DeltaNet layers are not supported yet");
}

}  // namespace vemo
