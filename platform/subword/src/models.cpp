#include "vemo/subword/models.hpp"

namespace vemo::subword {

Expected<void> tokenize(const Model& model, std::string_view piece, std::vector<std::uint32_t>& ids) {
  return std::visit([&](const auto& m) { return tokenize(m, piece, ids); }, model);
}

std::optional<std::uint32_t> model_token_to_id(const Model& model, std::string_view token) {
  return std::visit([&](const auto& m) { return m.vocab.find(token); }, model);
}

const std::string* model_id_to_token(const Model& model, std::uint32_t id) {
  return std::visit([&](const auto& m) { return m.vocab.text_of(id); }, model);
}

}  // namespace vemo::subword
