/*
 * Embeds text as the mean of the embedding rows of its encoded tokens, after checking every row
 * lies inside the table and reserving memory for the result. transcribe passes PCM bytes to
 * pcm16_to_text along with the vocabulary size.
 */
#include <limits>

#include <fmt/format.h>

#include "vemo/inference/embed.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/kernel/shape.hpp"

namespace vemo {

Result<std::vector<float>> embed_text(const Model& model, std::string_view text) {
  auto encoded = encode_text_weighed(model, text);
  if (!encoded) return fail(std::move(encoded.error()));
  const std::vector<std::uint32_t> ids = std::move(*encoded);
  const std::uint64_t vocab = model.config.vocab_size;
  const std::uint64_t hidden = model.config.hidden_size;
  const std::span<const float> table = weight_values(model.weights.embed_tokens);
  auto incompatible = [&] {
    return fail(ErrorKind::ShapeMismatch, "embedding length {} not compatible with vocab={} hidden={}", table.size(),
                vocab, hidden);
  };
  // Without a vocabulary no row can be picked.
  if (vocab == 0) return incompatible();
  // Ids at or past the vocabulary wrap around. For example, with vocab 1000, id 1234 reads row
  // 234.
  auto row_of = [&](std::uint32_t id) -> std::uint64_t { return id < vocab ? id : id % vocab; };
  // Every row is checked before the sum is allocated: a configured width larger than the
  // whole table must fail here, not in an allocation of that width.
  const std::uint64_t rows =
      hidden == 0 ? std::numeric_limits<std::uint64_t>::max() : table.size() / hidden;
  for (std::uint32_t id : ids) {
    if (row_of(id) >= rows) return incompatible();
  }

  // The reservation covers one row of hidden floats, the size of the running sum.
  auto reservation = reserve_memory_need(fmt::format("the values of an embedding of {} tokens", ids.size()),
                                         shape::saturating_mul(hidden, sizeof(float)));
  if (!reservation) return fail(std::move(reservation.error()));
  std::vector<float> out(hidden, 0.0f);
  for (std::uint32_t id : ids) {
    const std::span<const float> values = table.subspan(row_of(id) * hidden, hidden);
    for (std::uint64_t k = 0; k < hidden; ++k) out[k] = values[k] + out[k];
  }
  // Dividing by the token count turns the summed rows into their mean.
  const float inv = 1.0f / static_cast<float>(ids.size());
  for (float& value : out) value *= inv;
  return out;
}

Result<std::string> transcribe(const Model& model, std::span<const std::uint8_t> pcm) {
  // The vocabulary size is narrowed to 32 bits for pcm16_to_text.
  return pcm16_to_text(pcm, static_cast<std::uint32_t>(model.config.vocab_size));
}

}  // namespace vemo
