#include <algorithm>

#include "vemo/subword/models.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

// Unknown characters score this far below the least likely piece.
constexpr double kUnknownPenalty = 10.0;

struct BestPath {
  std::uint32_t id = 0;
  double score = 0.0;
  std::size_t starts_at = 0;
  bool reached = false;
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
// characters are fused into one unknown piece.
Expected<void> tokenize(const UnigramModel& m, std::string_view piece, std::vector<std::uint32_t>& ids) {
  std::size_t size = piece.size();
  if (size == 0) return {};
  double unknown_score = m.min_score - kUnknownPenalty;
  std::vector<BestPath> best(size + 1);
  best[0].reached = true;
  std::size_t start = 0;
  while (start < size) {
    double score_here = best[start].score;
    std::size_t char_length = sys::utf8_length_at(piece, start);
    bool has_single_char = false;
    m.trie.for_each_prefix(piece, start, [&](std::size_t length, std::uint32_t id) {
      BestPath& target = best[start + length];
      double candidate = score_here + m.scores[id];
      if (!target.reached || candidate > target.score) {
        target = BestPath{id, candidate, start, true};
      }
      if (length == char_length) has_single_char = true;
    });
    if (!has_single_char) {
      if (!m.unk_id) return error("Unigram: the text holds an unknown character and the model has no unk_id");
      BestPath& target = best[start + char_length];
      double candidate = score_here + unknown_score;
      if (!target.reached || candidate > target.score) {
        target = BestPath{*m.unk_id, candidate, start, true};
      }
    }
    start += char_length;
  }

  // Walk back from the end, collecting piece texts with unknown runs fused.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // byte ranges of the chosen pieces
  std::vector<bool> unknown;
  std::size_t end = size;
  while (end > 0) {
    const BestPath& node = best[end];
    bool is_unknown = m.unk_id && node.id == *m.unk_id;
    if (is_unknown && !unknown.empty() && unknown.back()) {
      ranges.back().first = node.starts_at;
    } else {
      ranges.emplace_back(node.starts_at, end);
      unknown.push_back(is_unknown);
    }
    end = node.starts_at;
  }
  std::reverse(ranges.begin(), ranges.end());
  std::reverse(unknown.begin(), unknown.end());

  for (std::size_t k = 0; k < ranges.size(); ++k) {
    std::string_view text = piece.substr(ranges[k].first, ranges[k].second - ranges[k].first);
    if (!unknown[k]) {
      ids.push_back(best[ranges[k].second].id);
      continue;
    }
    if (auto id = m.vocab.find(text)) {
      ids.push_back(*id);
      continue;
    }
    if (m.byte_fallback && std::all_of(text.begin(), text.end(), [&](char ch) {
          return m.byte_tokens[static_cast<unsigned char>(ch)] != kNoId;
        })) {
      for (char ch : text) ids.push_back(m.byte_tokens[static_cast<unsigned char>(ch)]);
      continue;
    }
    ids.push_back(*m.unk_id);
  }
  return {};
}

}  // namespace vemo::subword
