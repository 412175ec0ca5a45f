#include <algorithm>
#include <cstdio>

#include "vemo/subword/models.hpp"
#include "vemo/subword/unicode.hpp"

namespace vemo::subword {

namespace {

std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
  return (static_cast<std::uint64_t>(left) << 32) | right;
}

struct Symbol {
  std::uint32_t id;
  std::uint32_t length;  // bytes of the piece it covers; 0 once merged into its left neighbour
  std::int32_t prev;
  std::int32_t next;
};

struct Candidate {
  std::uint32_t rank;
  std::uint32_t pos;
  std::uint32_t new_id;
};

// Lowest rank first; among equal ranks the leftmost.
struct LaterCandidate {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.pos > b.pos;
  }
};

void add_symbol(std::vector<Symbol>& word, std::uint32_t id, std::uint32_t length) {
  auto index = static_cast<std::int32_t>(word.size());
  if (!word.empty()) word.back().next = index;
  word.push_back(Symbol{id, length, index - 1, -1});
}

// Splits the piece into its characters' symbols (unknown characters become byte tokens or
// the unknown token).
Expected<void> initial_symbols(const BpeModel& m, std::string_view piece, std::vector<Symbol>& word) {
  // An unknown run not yet added: its id and length.
  bool unk_pending = false;
  std::uint32_t unk_id = 0, unk_length = 0;
  std::string decorated;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    std::size_t length = unicode::char_length(static_cast<unsigned char>(piece[pos]));
    bool is_first = pos == 0;
    bool is_last = pos + length >= piece.size();
    std::string_view text = piece.substr(pos, length);
    if ((!is_first && !m.continuing_subword_prefix.empty()) || (is_last && !m.end_of_word_suffix.empty())) {
      decorated.clear();
      if (!is_first) decorated.append(m.continuing_subword_prefix);
      decorated.append(text);
      if (is_last) decorated.append(m.end_of_word_suffix);
      text = decorated;
    }
    pos += length;
    auto u_length = static_cast<std::uint32_t>(length);
    if (auto it = m.vocab.find(text); it != m.vocab.end()) {
      if (unk_pending) {
        add_symbol(word, unk_id, unk_length);
        unk_pending = false;
      }
      add_symbol(word, it->second, u_length);
      continue;
    }
    if (m.byte_fallback) {
      std::vector<std::uint32_t> bytes;
      bool all_found = true;
      for (char ch : text) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        auto it = m.vocab.find(std::string_view(name));
        if (it == m.vocab.end()) {
          all_found = false;
          break;
        }
        bytes.push_back(it->second);
      }
      if (all_found) {
        for (std::uint32_t id : bytes) add_symbol(word, id, 1);
        continue;
      }
    }
    if (m.unk_token) {
      auto it = m.vocab.find(*m.unk_token);
      if (it == m.vocab.end()) return error("BPE: unknown token \"" + *m.unk_token + "\" is not in the vocabulary");
      if (unk_pending && m.fuse_unk) {
        unk_length += u_length;
      } else {
        if (unk_pending) add_symbol(word, unk_id, unk_length);
        unk_pending = true;
        unk_id = it->second;
        unk_length = u_length;
      }
    }
  }
  if (unk_pending) add_symbol(word, unk_id, unk_length);
  return {};
}

void merge_all(const BpeModel& m, std::vector<Symbol>& word) {
  std::vector<Candidate> heap;
  heap.reserve(word.size());
  auto find_merge = [&](std::uint32_t left, std::uint32_t right) -> const BpeMerge* {
    auto it = m.merges.find(pair_key(left, right));
    return it == m.merges.end() ? nullptr : &it->second;
  };
  auto push = [&](std::uint32_t pos, const BpeMerge& merge) {
    heap.push_back(Candidate{merge.rank, pos, merge.new_id});
    std::push_heap(heap.begin(), heap.end(), LaterCandidate{});
  };
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    if (const BpeMerge* merge = find_merge(word[i].id, word[i + 1].id)) {
      heap.push_back(Candidate{merge->rank, static_cast<std::uint32_t>(i), merge->new_id});
    }
  }
  std::make_heap(heap.begin(), heap.end(), LaterCandidate{});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), LaterCandidate{});
    Candidate top = heap.back();
    heap.pop_back();
    Symbol& current = word[top.pos];
    if (current.length == 0 || current.next < 0) continue;
    auto right_pos = static_cast<std::size_t>(current.next);
    Symbol right = word[right_pos];
    // Skip candidates that an earlier merge made stale.
    const BpeMerge* still = find_merge(current.id, right.id);
    if (still == nullptr || still->new_id != top.new_id) continue;
    current.id = top.new_id;
    current.length += right.length;
    current.next = right.next;
    word[right_pos].length = 0;
    if (right.next >= 0) word[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
    if (current.prev >= 0) {
      if (const BpeMerge* merge = find_merge(word[static_cast<std::size_t>(current.prev)].id, current.id)) {
        push(static_cast<std::uint32_t>(current.prev), *merge);
      }
    }
    if (current.next >= 0) {
      if (const BpeMerge* merge = find_merge(current.id, word[static_cast<std::size_t>(current.next)].id)) {
        push(top.pos, *merge);
      }
    }
  }
}

}  // namespace

Expected<BpeModel> BpeModel::make(Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges,
                                  std::optional<std::string> unk_token, std::string continuing_subword_prefix,
                                  std::string end_of_word_suffix, bool fuse_unk, bool byte_fallback,
                                  bool ignore_merges) {
  BpeModel m;
  m.vocab = std::move(vocab);
  m.id_to_token = invert_vocab(m.vocab);
  m.unk_token = std::move(unk_token);
  m.continuing_subword_prefix = std::move(continuing_subword_prefix);
  m.end_of_word_suffix = std::move(end_of_word_suffix);
  m.fuse_unk = fuse_unk;
  m.byte_fallback = byte_fallback;
  m.ignore_merges = ignore_merges;
  m.merges.reserve(merges.size());
  std::size_t prefix_length = m.continuing_subword_prefix.size();
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [left, right] = merges[rank];
    auto l = m.vocab.find(left);
    if (l == m.vocab.end()) return error("BPE: merge token \"" + left + "\" is not in the vocabulary");
    auto r = m.vocab.find(right);
    if (r == m.vocab.end()) return error("BPE: merge token \"" + right + "\" is not in the vocabulary");
    joined.assign(left);
    joined.append(right, std::min(prefix_length, right.size()));
    auto j = m.vocab.find(joined);
    if (j == m.vocab.end()) return error("BPE: merged token \"" + joined + "\" is not in the vocabulary");
    // A repeated pair keeps its last rank, as a map built in file order does.
    m.merges.insert_or_assign(pair_key(l->second, r->second), BpeMerge{static_cast<std::uint32_t>(rank), j->second});
  }
  return m;
}

Expected<void> tokenize(const BpeModel& m, std::string_view piece, std::vector<std::uint32_t>& ids) {
  if (piece.empty()) return {};
  if (m.ignore_merges) {
    if (auto it = m.vocab.find(piece); it != m.vocab.end()) {
      ids.push_back(it->second);
      return {};
    }
  }
  std::vector<Symbol> word;
  word.reserve(piece.size());
  if (auto done = initial_symbols(m, piece, word); !done) return done;
  merge_all(m, word);
  for (const Symbol& s : word) {
    if (s.length != 0) ids.push_back(s.id);
  }
  return {};
}

}  // namespace vemo::subword
