/*
 * Helpers shared by every model kind: the byte-fallback id table, plus tokenize, token-to-id and
 * id-to-token calls that std::visit sends to whichever model the variant holds.
 */
#include "vemo/subword/models.hpp"

#include <cstdio>

namespace vemo::subword {

ByteTokenIds find_byte_tokens(const Vocab& vocab) {
  ByteTokenIds ids;
  for (int byte = 0; byte < 256; ++byte) {
    char name[8];
    // Spells each byte as <0xHH> with two uppercase hex digits, so byte 10 gives <0x0A>; a
    // spelling the vocabulary lacks leaves kNoId.
    std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(byte));
    ids[static_cast<std::size_t>(byte)] = vocab.find(std::string_view(name)).value_or(kNoId);
  }
  return ids;
}

Expected<void> tokenize(const Model& model, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound) {
  return std::visit([&](const auto& m) { return tokenize(m, piece, ids, bound); }, model);
}

std::optional<std::uint32_t> model_token_to_id(const Model& model, std::string_view token) {
  return std::visit([&](const auto& m) { return m.vocab.find(token); }, model);
}

const std::string* model_id_to_token(const Model& model, std::uint32_t id) {
  return std::visit([&](const auto& m) { return m.vocab.text_of(id); }, model);
}

}  // namespace vemo::subword
