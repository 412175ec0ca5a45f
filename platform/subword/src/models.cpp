#include "vemo/subword/models.hpp"

namespace vemo::subword {

std::vector<std::string> invert_vocab(const Vocab& vocab) {
  std::uint32_t size = 0;
  for (const auto& [token, id] : vocab) size = std::max(size, id + 1);
  std::vector<std::string> tokens(size);
  for (const auto& [token, id] : vocab) tokens[id] = token;
  return tokens;
}

Expected<void> tokenize(const Model& model, std::string_view piece, std::vector<std::uint32_t>& ids) {
  return std::visit([&](const auto& m) { return tokenize(m, piece, ids); }, model);
}

std::optional<std::uint32_t> model_token_to_id(const Model& model, std::string_view token) {
  return std::visit(
      [&](const auto& m) -> std::optional<std::uint32_t> {
        auto it = m.vocab.find(token);
        if (it == m.vocab.end()) return std::nullopt;
        return it->second;
      },
      model);
}

namespace {

const std::string* lookup(const std::vector<std::string>& tokens, const Vocab& vocab, std::uint32_t id) {
  if (id >= tokens.size()) return nullptr;
  const std::string& token = tokens[id];
  // A gap in the ids leaves an empty slot; only a real entry counts.
  if (token.empty()) {
    auto it = vocab.find(std::string_view());
    if (it == vocab.end() || it->second != id) return nullptr;
  }
  return &token;
}

}  // namespace

const std::string* model_id_to_token(const Model& model, std::uint32_t id) {
  if (const auto* unigram = std::get_if<UnigramModel>(&model)) {
    return id < unigram->pieces.size() ? &unigram->pieces[id].first : nullptr;
  }
  return std::visit(
      [&](const auto& m) -> const std::string* {
        if constexpr (requires { m.id_to_token; }) {
          return lookup(m.id_to_token, m.vocab, id);
        } else {
          return nullptr;
        }
      },
      model);
}

}  // namespace vemo::subword
