#pragma once

// The two light entries: a text's mean token embedding, and the transcription answer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/model.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

// hidden_size values: the mean of the embedding-table rows of the encoded text, unscaled.
Result<std::vector<float>> embed_text(const Model& model, std::string_view text);

// The PCM16 rendering of the model's vocabulary size; no speech recognition.
Result<std::string> transcribe(const Model& model, std::span<const std::uint8_t> pcm);

// "t{}" for each of the first 32 little-endian samples (magnitude modulo the vocabulary
// size, 0 acting as 1), joined by blanks.
Result<std::string> pcm16_to_text(std::span<const std::uint8_t> pcm, std::uint32_t vocab_size);

}  // namespace vemo
