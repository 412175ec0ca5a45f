/*
 * Maps the whole piece to one id: its own vocabulary id, or else the model's unk_id, or else an
 * error.
 */
#include "vemo/subword/models.hpp"

namespace vemo::subword {

Expected<void> tokenize(const WordLevelModel& m, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound) {
  // Charges one unit per byte plus one, so even an empty piece costs work.
  if (auto spent = bound.spend_work(piece.size() + 1, "WordLevel model"); !spent) return spent;
  if (auto id = m.vocab.find(piece)) {
    ids.push_back(*id);
    return {};
  }
  if (!m.unk_id) return error("WordLevel: unknown token \"" + m.unk_token + "\" is not in the vocabulary");
  ids.push_back(*m.unk_id);
  return {};
}

}  // namespace vemo::subword
