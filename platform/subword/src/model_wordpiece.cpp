#include "vemo/subword/models.hpp"
#include "vemo/subword/unicode.hpp"

namespace vemo::subword {

// Greedy longest-match-first; a word with any part missing from the vocabulary becomes the
// unknown token as a whole.
Expected<void> tokenize(const WordPieceModel& m, std::string_view piece, std::vector<std::uint32_t>& ids) {
  auto unknown = [&]() -> Expected<void> {
    auto unk = m.vocab.find(m.unk_token);
    if (!unk) return error("WordPiece: unknown token \"" + m.unk_token + "\" is not in the vocabulary");
    ids.push_back(*unk);
    return {};
  };
  std::size_t chars = 0;
  for (char ch : piece) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  if (chars > m.max_input_chars_per_word) return unknown();
  std::size_t first = ids.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < piece.size()) {
    std::size_t end = piece.size();
    bool found = false;
    while (start < end) {
      std::string_view sub = piece.substr(start, end - start);
      std::string_view key = sub;
      if (start > 0) {
        candidate.assign(m.continuing_subword_prefix);
        candidate.append(sub);
        key = candidate;
      }
      if (auto id = m.vocab.find(key)) {
        ids.push_back(*id);
        found = true;
        break;
      }
      end = unicode::previous_char_start(piece, end);
    }
    if (!found) {
      ids.resize(first);
      return unknown();
    }
    start = end;
  }
  return {};
}

}  // namespace vemo::subword
