#include <algorithm>

#include "vemo/subword/models.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

// Unknown characters score this far below the least likely piece.
constexpr double kUnknownPenalty = 10.0;

struct BestPath {
  double score = 0.0;
  std::size_t starts_at = 0;
  std::uint32_t id = 0;
  bool reached = false;
};

// The chosen pieces of a piece of text, taken in order: byte ranges with their ids, runs of
// unknown characters fused into one range whose ids are settled when the run ends.
class Chosen {
 public:
  Chosen(const UnigramModel& m, std::string_view piece, std::vector<std::uint32_t>& ids)
      : m_(m), piece_(piece), ids_(ids) {}

  void add(std::size_t begin, std::size_t end, std::uint32_t id, bool unknown) {
    if (unknown) {
      if (!unknown_) unknown_begin_ = begin;
      unknown_ = true;
      unknown_end_ = end;
      return;
    }
    finish();
    ids_.push_back(id);
  }

  void finish() {
    if (!unknown_) return;
    unknown_ = false;
    std::string_view text = piece_.substr(unknown_begin_, unknown_end_ - unknown_begin_);
    if (auto id = m_.vocab.find(text)) {
      ids_.push_back(*id);
      return;
    }
    if (m_.byte_fallback && std::all_of(text.begin(), text.end(), [&](char ch) {
          return m_.byte_tokens[static_cast<unsigned char>(ch)] != kNoId;
        })) {
      for (char ch : text) ids_.push_back(m_.byte_tokens[static_cast<unsigned char>(ch)]);
      return;
    }
    ids_.push_back(*m_.unk_id);
  }

 private:
  const UnigramModel& m_;
  std::string_view piece_;
  std::vector<std::uint32_t>& ids_;
  bool unknown_ = false;
  std::size_t unknown_begin_ = 0;
  std::size_t unknown_end_ = 0;
};

}  // namespace

Expected<UnigramModel> UnigramModel::make(const std::vector<std::pair<std::string_view, double>>& pieces,
                                          std::optional<std::uint32_t> unk_id, bool byte_fallback) {
  UnigramModel m;
  m.unk_id = unk_id;
  m.byte_fallback = byte_fallback;
  if (unk_id && *unk_id >= pieces.size()) return error("Unigram: unk_id is outside the vocabulary");
  m.min_score = pieces.empty() ? 0.0 : pieces.front().second;
  m.vocab.reserve(pieces.size());
  m.scores.reserve(pieces.size());
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    const auto& [text, score] = pieces[id];
    m.vocab.insert(text, static_cast<std::uint32_t>(id));
    m.scores.push_back(score);
    m.min_score = std::min(m.min_score, score);
  }
  // The trie holds the id that a lookup of the text gives (the last piece with that text).
  m.vocab.for_each([&](const std::string& text, std::uint32_t id) {
    if (!text.empty()) m.trie.insert(text, id);
  });
  m.trie.freeze();
  m.byte_tokens = find_byte_tokens(m.vocab);
  return m;
}

// The most likely segmentation (Viterbi over all vocabulary pieces); runs of unknown
// characters are fused into one unknown piece. The pieces that end at each character are found
// by one pass of the trie's automaton, so a long piece costs no walk from every place. Where no
// piece can reach across a place, every path goes through it: the best path up to there is
// settled and its lattice let go, so that a long piece costs a lattice only as long as its
// stretches between such places.
//
// The edges of the lattice are the work: a vocabulary of a, aa, ..., a^8000 puts 8,000 of them at
// every place of a run of "a", so they are charged to the text's budget as they are offered.
Expected<void> tokenize(const UnigramModel& m, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound) {
  std::size_t size = piece.size();
  if (size == 0) return {};
  constexpr std::string_view kStep = "Unigram model";
  // Charged in batches, so that the budget costs nothing beside an edge.
  constexpr std::uint64_t kBatch = 4096;
  std::uint64_t unpaid = 0;
  double unknown_score = m.min_score - kUnknownPenalty;
  Chosen chosen(m, piece, ids);
  std::size_t base = 0;  // where the lattice starts: best[k] is the path to base + k
  std::vector<BestPath> best(1);
  best[0].reached = true;
  std::vector<std::pair<std::size_t, BestPath>> path;  // (end, node), last first

  // Hands on the best path from base to `end`, where every path passes.
  auto settle = [&](std::size_t end) {
    path.clear();
    while (end > base) {
      const BestPath& node = best[end - base];
      path.emplace_back(end, node);
      end = node.starts_at;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const BestPath& node = it->second;
      chosen.add(node.starts_at, it->first, node.id, m.unk_id && node.id == *m.unk_id);
    }
  };
  // Offers come to one end in the order of their starts, and the first of equal scores stays.
  auto offer = [&](std::size_t start, std::size_t end, std::uint32_t id, double candidate) {
    std::size_t k = end - base;
    if (k >= best.size()) best.resize(k + 1);
    BestPath& target = best[k];
    if (!target.reached || candidate > target.score) target = BestPath{candidate, start, id, true};
  };

  ByteTrie::State state = ByteTrie::kRoot;
  std::size_t start = 0;
  while (start < size) {
    std::size_t char_length = sys::utf8_length_at(piece, start);
    std::size_t end = start + char_length;
    for (std::size_t i = start; i < end; ++i) state = m.trie.next(state, static_cast<unsigned char>(piece[i]));
    if (start > base && m.trie.at_most_deep(state, char_length)) {
      settle(start);
      const double score = best[start - base].score;
      best.assign(1, BestPath{score, start, 0, true});
      base = start;
    }
    bool has_single_char = false;
    unpaid += char_length;  // the trie's steps
    m.trie.for_each_match(state, [&](std::size_t length, std::uint32_t id) {
      unpaid += 3;  // the step along the trie's output links, the path to its start, and the edge
      if (length > end - base) return;
      std::size_t from = end - length - base;
      if (from >= best.size() || !best[from].reached) return;  // not a character start
      offer(end - length, end, id, best[from].score + m.scores[id]);
      if (length == char_length) has_single_char = true;
    });
    if (!has_single_char) {
      if (!m.unk_id) return error("Unigram: the text holds an unknown character and the model has no unk_id");
      offer(start, end, *m.unk_id, best[start - base].score + unknown_score);
    }
    if (unpaid >= kBatch) {
      if (auto spent = bound.spend_work(unpaid, kStep); !spent) return spent;
      unpaid = 0;
    }
    start = end;
  }
  if (auto spent = bound.spend_work(unpaid, kStep); !spent) return spent;
  settle(size);
  chosen.finish();
  return {};
}

}  // namespace vemo::subword
