// The PCM16 front end of the transcription entry, and the only multimodal input the library
// reads: a placeholder that renders the first samples as text. No speech recognition.

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "vemo/inference/embed.hpp"

namespace vemo {

Result<std::string> pcm16_to_text(std::span<const std::uint8_t> pcm, std::uint32_t vocab_size) {
  if (pcm.size() <= 1) return fail(ErrorKind::InvalidParam, "pcm too short");
  if (pcm.size() % 2 != 0) return fail(ErrorKind::Format, "pcm16 length must be even");
  const std::uint32_t v = std::max<std::uint32_t>(vocab_size, 1);
  const std::size_t samples = std::min<std::size_t>(32, pcm.size() / 2);
  std::string text;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto sample = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    // Widened first, so -32768 has the magnitude 32768.
    const auto magnitude = static_cast<std::uint32_t>(std::abs(std::int32_t{sample}));
    if (i > 0) text += ' ';
    fmt::format_to(std::back_inserter(text), "t{}", magnitude % v);
  }
  return text;
}

}  // namespace vemo
