#include <algorithm>
#include <functional>
#include <queue>
#include <unordered_map>

#include "vemo/subword/models.hpp"
#include "vemo/subword/occurrences.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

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

// The id of one character's token, with the prefix before it unless it starts the piece and
// the suffix after it if it ends the piece.
std::optional<std::uint32_t> character_id(const BpeModel& m, std::string_view text, bool prefixed, bool suffixed) {
  const BpeModel::CharIds* ids = prefixed ? (suffixed ? &m.continuing_ending_chars : &m.continuing_chars)
                                          : (suffixed ? &m.ending_chars : nullptr);
  if (ids == nullptr) return m.vocab.find(text);
  auto hit = ids->find(text);
  if (hit == ids->end()) return std::nullopt;
  return hit->second;
}

constexpr std::string_view kStep = "BPE model";

// Calls visit(text, prefixed, suffixed) for each character of the piece: whether the prefix goes
// before it (it does not start the piece) and the suffix after it (it ends the piece).
template <class Visit>
Expected<void> for_each_character(const BpeModel& m, std::string_view piece, Visit&& visit) {
  for (std::size_t pos = 0; pos < piece.size();) {
    std::size_t length = sys::utf8_length_at(piece, pos);
    bool prefixed = pos != 0 && !m.continuing_subword_prefix.empty();
    bool suffixed = pos + length >= piece.size() && !m.end_of_word_suffix.empty();
    if (auto done = visit(piece.substr(pos, length), prefixed, suffixed); !done) return done;
    pos += length;
  }
  return {};
}

// Whether a character without a token of its own is spelt in byte tokens, decorated as it is.
bool spelt_in_bytes(const BpeModel& m, std::string_view text, bool prefixed, bool suffixed) {
  return m.byte_fallback && (!prefixed || m.prefix_has_byte_tokens) && (!suffixed || m.suffix_has_byte_tokens) &&
         std::all_of(text.begin(), text.end(),
                     [&](char ch) { return m.byte_tokens[static_cast<unsigned char>(ch)] != kNoId; });
}

// A character spelt in byte tokens with the prefix or suffix around it makes more symbols than
// it has bytes, and a file may give a prefix of 64 KiB: the whole piece's extra symbols are
// counted, as ids past one a byte and as growth, before any is made. Gives their count.
Expected<std::size_t> count_decorations(const BpeModel& m, std::string_view piece, GrowthBound& bound) {
  if (!m.byte_fallback || (m.continuing_subword_prefix.empty() && m.end_of_word_suffix.empty())) return 0;
  std::size_t extra = 0;
  (void)for_each_character(m, piece, [&](std::string_view text, bool prefixed, bool suffixed) -> Expected<void> {
    if ((prefixed || suffixed) && !character_id(m, text, prefixed, suffixed) &&
        spelt_in_bytes(m, text, prefixed, suffixed)) {
      extra += (prefixed ? m.continuing_subword_prefix.size() : 0) + (suffixed ? m.end_of_word_suffix.size() : 0);
    }
    return {};
  });
  if (extra == 0) return 0;
  if (auto fits = bound.add_extra_ids(extra, piece.size(), kStep); !fits) return std::unexpected(fits.error());
  if (auto spent = bound.spend_work(extra, kStep); !spent) return std::unexpected(spent.error());
  return extra;
}

// Splits the piece into its characters' symbols (unknown characters become byte tokens or
// the unknown token).
Expected<void> initial_symbols(const BpeModel& m, std::string_view piece, std::vector<Symbol>& word) {
  // An unknown run not yet added: its id and length.
  bool unk_pending = false;
  std::uint32_t unk_length = 0;
  auto add_byte_tokens = [&](std::string_view bytes) {
    for (char ch : bytes) add_symbol(word, m.byte_tokens[static_cast<unsigned char>(ch)], 1);
  };
  auto add_character = [&](std::string_view text, bool prefixed, bool suffixed) -> Expected<void> {
    auto u_length = static_cast<std::uint32_t>(text.size());
    if (auto id = character_id(m, text, prefixed, suffixed)) {
      if (unk_pending) {
        add_symbol(word, *m.unk_id, unk_length);
        unk_pending = false;
      }
      add_symbol(word, *id, u_length);
      return {};
    }
    if (spelt_in_bytes(m, text, prefixed, suffixed)) {
      // The bytes of the decorated text, as they would be spelt.
      if (prefixed) add_byte_tokens(m.continuing_subword_prefix);
      add_byte_tokens(text);
      if (suffixed) add_byte_tokens(m.end_of_word_suffix);
      return {};
    }
    if (m.unk_token) {
      if (!m.unk_id) return error("BPE: unknown token \"" + *m.unk_token + "\" is not in the vocabulary");
      if (unk_pending && m.fuse_unk) {
        unk_length += u_length;
      } else {
        if (unk_pending) add_symbol(word, *m.unk_id, unk_length);
        unk_pending = true;
        unk_length = u_length;
      }
    }
    return {};
  };
  if (auto done = for_each_character(m, piece, add_character); !done) return done;
  if (unk_pending) add_symbol(word, *m.unk_id, unk_length);
  return {};
}

// Joins the symbol at `pos` with the one after it into `new_id`, and hands the pairs that the
// joined symbol now ends and starts to `push(pos, merge)` as candidates.
template <class Push>
void join(const MergeTable& merges, std::vector<Symbol>& word, std::uint32_t pos, std::uint32_t new_id, Push&& push) {
  Symbol& current = word[pos];
  auto right_pos = static_cast<std::size_t>(current.next);
  Symbol right = word[right_pos];
  current.id = new_id;
  current.length += right.length;
  current.next = right.next;
  word[right_pos].length = 0;
  if (right.next >= 0) word[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(pos);
  if (current.prev >= 0) {
    auto prev_pos = static_cast<std::uint32_t>(current.prev);
    if (const BpeMerge* merge = merges.find(word[prev_pos].id, current.id)) push(prev_pos, *merge);
  }
  if (current.next >= 0) {
    if (const BpeMerge* merge = merges.find(current.id, word[static_cast<std::size_t>(current.next)].id)) {
      push(pos, *merge);
    }
  }
}

// The merge that the pair starting at `pos` would take now, if `pos` still starts a pair.
const BpeMerge* pair_merge(const MergeTable& merges, const std::vector<Symbol>& word, std::uint32_t pos) {
  const Symbol& current = word[pos];
  if (current.length == 0 || current.next < 0) return nullptr;
  return merges.find(current.id, word[static_cast<std::size_t>(current.next)].id);
}

// Applies merges by rank (the leftmost first among equal ranks) until none applies.
void merge_by_heap(const MergeTable& merges, std::vector<Symbol>& word) {
  std::vector<Candidate> heap;
  heap.reserve(word.size());
  auto push = [&](std::uint32_t pos, const BpeMerge& merge) {
    heap.push_back(Candidate{merge.rank, pos, merge.new_id});
    std::push_heap(heap.begin(), heap.end(), LaterCandidate{});
  };
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    if (const BpeMerge* merge = merges.find(word[i].id, word[i + 1].id)) {
      heap.push_back(Candidate{merge->rank, static_cast<std::uint32_t>(i), merge->new_id});
    }
  }
  std::make_heap(heap.begin(), heap.end(), LaterCandidate{});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), LaterCandidate{});
    Candidate top = heap.back();
    heap.pop_back();
    // Skip candidates that an earlier merge made stale.
    const BpeMerge* still = pair_merge(merges, word, top.pos);
    if (still == nullptr || still->new_id != top.new_id) continue;
    join(merges, word, top.pos, top.new_id, push);
  }
}

// The candidates of a long word, least (rank, position) first, as merge_by_heap pops them. A
// long word's candidates fall into few ranks, and each rank's candidates come left to right:
// of two places with the same text, the left one goes through the same merges first. So each
// rank keeps its positions in a sorted run, and finding the least rank is a heap over ranks.
class RankQueue {
 public:
  void push(std::uint32_t pos, const BpeMerge& merge) {
    Bucket& bucket = buckets_[bucket_for(merge)];
    if (bucket.run.size() == bucket.head || pos >= bucket.run.back()) {
      bucket.run.push_back(pos);
    } else {  // not met, but the order must hold whatever a file does
      auto untaken = bucket.run.begin() + static_cast<std::ptrdiff_t>(bucket.head);
      bucket.run.insert(std::upper_bound(untaken, bucket.run.end(), pos), pos);
    }
  }

  std::optional<Candidate> pop() {
    while (!ranks_.empty()) {
      auto index = static_cast<std::uint32_t>(ranks_.top() & 0xFFFFFFFFu);
      Bucket& bucket = buckets_[index];
      if (bucket.head < bucket.run.size()) return Candidate{bucket.rank, bucket.run[bucket.head++], bucket.new_id};
      ranks_.pop();
      bucket_of_.erase(bucket.rank);
      if (cached_ == index) cached_ = kNone;
      bucket.run.clear();
      bucket.head = 0;
      free_.push_back(index);
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Bucket {
    std::uint32_t rank = 0;
    std::uint32_t new_id = 0;
    std::vector<std::uint32_t> run;  // ascending; those before head are taken
    std::size_t head = 0;
  };

  std::uint32_t bucket_for(const BpeMerge& merge) {
    if (cached_ != kNone && buckets_[cached_].rank == merge.rank) return cached_;
    auto [slot, fresh] = bucket_of_.try_emplace(merge.rank, 0);
    if (fresh) {
      if (free_.empty()) {
        slot->second = static_cast<std::uint32_t>(buckets_.size());
        buckets_.emplace_back();
      } else {
        slot->second = free_.back();
        free_.pop_back();
      }
      Bucket& bucket = buckets_[slot->second];
      bucket.rank = merge.rank;
      bucket.new_id = merge.new_id;
      ranks_.push((static_cast<std::uint64_t>(merge.rank) << 32) | slot->second);
    }
    cached_ = slot->second;
    return cached_;
  }

  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::uint32_t, std::uint32_t, IdHash> bucket_of_;  // rank -> live bucket
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> ranks_;  // rank << 32 | bucket
  std::uint32_t cached_ = kNone;
};

// merge_by_heap for long words.
void merge_by_rank(const MergeTable& merges, std::vector<Symbol>& word) {
  RankQueue queue;
  auto push = [&](std::uint32_t pos, const BpeMerge& merge) { queue.push(pos, merge); };
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    if (const BpeMerge* merge = merges.find(word[i].id, word[i + 1].id)) push(static_cast<std::uint32_t>(i), *merge);
  }
  while (auto top = queue.pop()) {
    // Skip candidates that an earlier merge made stale.
    const BpeMerge* still = pair_merge(merges, word, top->pos);
    if (still == nullptr || still->new_id != top->new_id) continue;
    join(merges, word, top->pos, top->new_id, push);
  }
}

void merge_all(const BpeModel& m, std::vector<Symbol>& word) {
  if (word.size() >= m.rank_queue_from) {
    merge_by_rank(m.merges, word);
  } else {
    merge_by_heap(m.merges, word);
  }
}

Expected<void> merge_word(const BpeModel& m, std::string_view piece, std::vector<std::uint32_t>& ids,
                          GrowthBound& bound) {
  auto extra = count_decorations(m, piece, bound);
  if (!extra) return std::unexpected(extra.error());
  std::vector<Symbol> word;
  word.reserve(piece.size() + *extra);  // at most a symbol a byte, and the decorations
  if (auto done = initial_symbols(m, piece, word); !done) return done;
  merge_all(m, word);
  for (const Symbol& s : word) {
    if (s.length != 0) ids.push_back(s.id);
  }
  return {};
}

constexpr std::string_view kMetaspace = "\xE2\x96\x81";  // U+2581

// The byte offsets where the piece may be cut into independently merged words, one at a time:
// before each "▁" that follows another character, unless an exception token spans that place.
class WordCuts {
 public:
  WordCuts(const BpeModel& m, std::string_view piece) : piece_(piece) {
    for (const std::string& exception : m.split_exceptions) {
      // Occurrences come in order; each byte is marked once, however much they overlap.
      std::size_t marked_to = 0;
      for_each_occurrence(exception, piece, Overlap::Included, [&](std::size_t at) {
        if (blocked_.empty()) blocked_.resize(piece.size(), false);
        for (std::size_t k = std::max(at + 1, marked_to); k < at + exception.size(); ++k) blocked_[k] = true;
        marked_to = std::max(marked_to, at + exception.size());
        return true;
      });
    }
  }

  // The next cut, or the end of the piece once there is none left.
  std::size_t next() {
    while (true) {
      std::size_t at = piece_.find(kMetaspace, from_);
      if (at == std::string_view::npos) return piece_.size();
      from_ = at + kMetaspace.size();
      bool after_other = at < kMetaspace.size() || piece_.substr(at - kMetaspace.size(), kMetaspace.size()) != kMetaspace;
      if (after_other && (blocked_.empty() || !blocked_[at])) return at;
    }
  }

 private:
  std::string_view piece_;
  std::vector<bool> blocked_;  // byte offsets inside an occurrence of an exception
  std::size_t from_ = 1;
};

// Whether merges can never join two words of a piece, and the tokens that could.
void choose_word_split(BpeModel& m) {
  m.split_words = false;
  m.split_exceptions.clear();
  if (!m.continuing_subword_prefix.empty() || !m.end_of_word_suffix.empty() || !m.vocab.find(kMetaspace)) return;
  constexpr std::size_t kMaxExceptions = 64;
  bool ok = true;
  m.vocab.for_each([&](const std::string& token, std::uint32_t) {
    std::size_t lead = 0;
    while (token.compare(lead, kMetaspace.size(), kMetaspace) == 0) lead += kMetaspace.size();
    if (token.find(kMetaspace, lead) == std::string::npos) return;
    // Byte and unknown tokens stand for text other than their own, so an exception made of
    // them could not be found in the piece.
    bool stands_for_other_text = (m.byte_fallback && token.find("<0x") != std::string::npos) ||
                                 (m.unk_token && token.find(*m.unk_token) != std::string::npos);
    if (stands_for_other_text || m.split_exceptions.size() == kMaxExceptions) ok = false;
    if (ok) m.split_exceptions.push_back(token);
  });
  m.split_words = ok;
  if (!ok) m.split_exceptions.clear();
}

// Indexes the tokens that are one character with the prefix, the suffix or both around it. A
// key longer than any character is never looked up, so it is not kept.
void index_decorated_characters(BpeModel& m) {
  const std::string_view prefix = m.continuing_subword_prefix;
  const std::string_view suffix = m.end_of_word_suffix;
  constexpr std::size_t kMaxCharBytes = 4;
  m.vocab.for_each([&](const std::string& token, std::uint32_t id) {
    std::string_view text = token;
    if (!prefix.empty() && text.starts_with(prefix)) {
      std::string_view rest = text.substr(prefix.size());
      if (!rest.empty() && rest.size() <= kMaxCharBytes) m.continuing_chars.insert_or_assign(std::string(rest), id);
      if (!suffix.empty() && rest.size() > suffix.size() && rest.size() <= kMaxCharBytes + suffix.size() &&
          rest.ends_with(suffix)) {
        m.continuing_ending_chars.insert_or_assign(std::string(rest.substr(0, rest.size() - suffix.size())), id);
      }
    }
    if (!suffix.empty() && text.size() > suffix.size() && text.size() <= kMaxCharBytes + suffix.size() &&
        text.ends_with(suffix)) {
      m.ending_chars.insert_or_assign(std::string(text.substr(0, text.size() - suffix.size())), id);
    }
  });
  auto has_byte_tokens = [&](std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [&](char ch) { return m.byte_tokens[static_cast<unsigned char>(ch)] != kNoId; });
  };
  m.prefix_has_byte_tokens = has_byte_tokens(prefix);
  m.suffix_has_byte_tokens = has_byte_tokens(suffix);
}

}  // namespace

Expected<BpeModel> BpeModel::make(Vocab vocab, const std::vector<std::pair<std::string_view, std::string_view>>& merges,
                                  std::optional<std::string> unk_token, std::string continuing_subword_prefix,
                                  std::string end_of_word_suffix, bool fuse_unk, bool byte_fallback,
                                  bool ignore_merges) {
  BpeModel m;
  m.vocab = std::move(vocab);
  m.unk_token = std::move(unk_token);
  m.continuing_subword_prefix = std::move(continuing_subword_prefix);
  m.end_of_word_suffix = std::move(end_of_word_suffix);
  m.fuse_unk = fuse_unk;
  m.byte_fallback = byte_fallback;
  m.ignore_merges = ignore_merges;
  m.byte_tokens = find_byte_tokens(m.vocab);
  if (m.unk_token) m.unk_id = m.vocab.find(*m.unk_token);
  index_decorated_characters(m);
  m.merges.reserve(merges.size());
  std::size_t prefix_length = m.continuing_subword_prefix.size();
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [left, right] = merges[rank];
    auto l = m.vocab.find(left);
    if (!l) return error("BPE: merge token \"" + std::string(left) + "\" is not in the vocabulary");
    auto r = m.vocab.find(right);
    if (!r) return error("BPE: merge token \"" + std::string(right) + "\" is not in the vocabulary");
    joined.assign(left);
    joined.append(right.substr(std::min(prefix_length, right.size())));
    auto j = m.vocab.find(joined);
    if (!j) return error("BPE: merged token \"" + joined + "\" is not in the vocabulary");
    // A repeated pair keeps its last rank, as a map built in file order does.
    m.merges.insert_or_assign(*l, *r, BpeMerge{static_cast<std::uint32_t>(rank), *j});
  }
  choose_word_split(m);
  return m;
}

Expected<void> tokenize(const BpeModel& m, std::string_view piece, std::vector<std::uint32_t>& ids,
                        GrowthBound& bound) {
  if (piece.empty()) return {};
  // A lookup a character, and a merge (with its few probes) a symbol at most; the symbols of a
  // decorated fallback are charged where they are made.
  if (auto spent = bound.spend_work(2 * piece.size(), kStep); !spent) return spent;
  if (m.ignore_merges) {
    if (auto id = m.vocab.find(piece)) {
      ids.push_back(*id);
      return {};
    }
  }
  constexpr std::size_t kSplitFrom = 256;  // bytes
  if (!m.split_words || piece.size() < kSplitFrom) return merge_word(m, piece, ids, bound);
  // Words repeat: each distinct word is merged once (up to a bound, so that a text of ever new
  // words does not grow the map with it).
  constexpr std::size_t kMaxSeenWords = std::size_t{1} << 16;
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>, StringHash> seen;  // word -> range of ids
  WordCuts cuts(m, piece);
  for (std::size_t start = 0; start < piece.size();) {
    std::size_t cut = cuts.next();
    std::string_view word = piece.substr(start, cut - start);
    start = cut;
    if (auto hit = seen.find(word); hit != seen.end()) {
      auto [first, count] = hit->second;
      for (std::size_t k = 0; k < count; ++k) ids.push_back(ids[first + k]);
      continue;
    }
    std::size_t first = ids.size();
    if (auto done = merge_word(m, word, ids, bound); !done) return done;
    if (seen.size() < kMaxSeenWords) seen.emplace(word, std::pair{first, ids.size() - first});
  }
  return {};
}

}  // namespace vemo::subword
