#include <string>
#include <vector>

#include "vemo/subword/models.hpp"

namespace vemo::subword {

WordPieceModel WordPieceModel::make(Vocab vocab, std::string unk_token, std::string continuing_subword_prefix,
                                    std::size_t max_input_chars_per_word) {
  WordPieceModel m;
  m.vocab = std::move(vocab);
  m.unk_token = std::move(unk_token);
  m.unk_id = m.vocab.find(m.unk_token);
  m.continuing_subword_prefix = std::move(continuing_subword_prefix);
  m.max_input_chars_per_word = max_input_chars_per_word;
  std::size_t continuations = 0;
  m.vocab.for_each([&](const std::string& text, std::uint32_t) {
    continuations += text.starts_with(m.continuing_subword_prefix);
  });
  // The spellings live until the trie is built, and reserving keeps them where they are.
  std::vector<std::string> backwards;
  backwards.reserve(continuations);
  m.vocab.for_each([&](const std::string& text, std::uint32_t id) {
    m.words.insert(text, id);
    if (!text.starts_with(m.continuing_subword_prefix)) return;
    const std::string_view rest = std::string_view(text).substr(m.continuing_subword_prefix.size());
    m.continuations_backwards.insert(backwards.emplace_back(rest.rbegin(), rest.rend()), id);
  });
  m.words.freeze();
  m.continuations_backwards.freeze();
  return m;
}

// Greedy longest-match-first; a word with any part missing from the vocabulary becomes the
// unknown token as a whole. The longest continuation that starts at each place of the word comes
// from one pass over it backwards, so a long word costs no lookup of every substring.
Expected<void> tokenize(const WordPieceModel& m, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound) {
  // A walk forwards and one backwards, each a trie step a byte at most.
  if (auto spent = bound.spend_work(2 * piece.size() + 1, "WordPiece model"); !spent) return spent;
  auto unknown = [&]() -> Expected<void> {
    if (!m.unk_id) return error("WordPiece: unknown token \"" + m.unk_token + "\" is not in the vocabulary");
    ids.push_back(*m.unk_id);
    return {};
  };
  std::size_t chars = 0;
  for (char ch : piece) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  if (chars > m.max_input_chars_per_word) return unknown();
  if (piece.empty()) return {};
  std::size_t first_length = 0;
  std::uint32_t first_id = 0;
  m.words.for_each_prefix(piece, 0, [&](std::size_t length, std::uint32_t id) {
    first_length = length;
    first_id = id;
  });
  if (first_length == 0) return unknown();
  if (first_length == piece.size()) {
    ids.push_back(first_id);
    return {};
  }
  struct Longest {
    std::uint32_t length = 0;
    std::uint32_t id = 0;
  };
  std::vector<Longest> longest(piece.size());
  ByteTrie::State state = ByteTrie::kRoot;
  for (std::size_t i = piece.size(); i-- > first_length;) {
    state = m.continuations_backwards.next(state, static_cast<unsigned char>(piece[i]));
    auto [length, id] = m.continuations_backwards.longest_match(state);
    longest[i] = Longest{static_cast<std::uint32_t>(length), id};
  }
  std::size_t first = ids.size();
  ids.push_back(first_id);
  for (std::size_t start = first_length; start < piece.size(); start += longest[start].length) {
    if (longest[start].length == 0) {
      ids.resize(first);
      return unknown();
    }
    ids.push_back(longest[start].id);
  }
  return {};
}

}  // namespace vemo::subword
