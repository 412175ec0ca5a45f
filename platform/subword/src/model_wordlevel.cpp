#include "vemo/subword/models.hpp"

namespace vemo::subword {

Expected<void> tokenize(const WordLevelModel& m, std::string_view piece, std::vector<std::uint32_t>& ids) {
  if (auto it = m.vocab.find(piece); it != m.vocab.end()) {
    ids.push_back(it->second);
    return {};
  }
  auto unk = m.vocab.find(m.unk_token);
  if (unk == m.vocab.end()) return error("WordLevel: unknown token \"" + m.unk_token + "\" is not in the vocabulary");
  ids.push_back(unk->second);
  return {};
}

}  // namespace vemo::subword
