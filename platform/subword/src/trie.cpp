#include "vemo/subword/trie.hpp"

#include <deque>

namespace vemo::subword {

void ByteTrie::insert(std::string_view key, std::uint32_t value) { building_.emplace_back(key, value); }

void ByteTrie::freeze() {
  std::vector<std::pair<std::string_view, std::uint32_t>> keys = std::move(building_);
  building_ = {};
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal keys the last given wins.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].first.empty()) continue;
    if (kept > 0 && keys[kept - 1].first == keys[i].first) {
      keys[kept - 1] = keys[i];
    } else {
      keys[kept++] = keys[i];
    }
  }
  keys.resize(kept);

  first_child_.clear();
  labels_.assign(1, 0);
  terminal_.assign(1, kNone);
  fail_.assign(1, kRoot);
  output_.assign(1, kNone);
  terminals_.clear();
  longest_key_ = 0;
  root_.fill(kRoot);
  level_end_.fill(1);
  if (keys.empty()) {
    first_child_.assign(2, 1);
    return;
  }

  // No more nodes than key bytes: reserved once, so that a long key is not copied as it grows.
  std::size_t most_nodes = 1;
  for (const auto& key : keys) {
    most_nodes += key.first.size();
    longest_key_ = std::max(longest_key_, key.first.size());
  }
  first_child_.reserve(most_nodes + 1);
  labels_.reserve(most_nodes);
  terminal_.reserve(most_nodes);
  fail_.reserve(most_nodes);
  output_.reserve(most_nodes);

  // Breadth first: each queued node is the run of sorted keys that share its prefix. A node's
  // children are numbered when it is taken from the queue, so they follow one another.
  struct Pending {
    std::size_t lo, hi;  // keys[lo, hi) start with the node's prefix
    std::uint32_t depth;
    State node;
  };
  std::deque<Pending> queue{Pending{0, keys.size(), 0, kRoot}};
  while (!queue.empty()) {
    Pending p = queue.front();
    queue.pop_front();
    if (p.depth <= kShallow) level_end_[p.depth] = p.node + 1;
    std::size_t lo = p.lo;
    if (keys[lo].first.size() == p.depth) ++lo;  // the node's own key, marked when it was made
    // Nodes are taken in their order, and this one's children follow the previous one's.
    first_child_.push_back(static_cast<std::uint32_t>(labels_.size()));
    while (lo < p.hi) {
      auto byte = static_cast<unsigned char>(keys[lo].first[p.depth]);
      std::size_t hi = lo + 1;
      while (hi < p.hi && static_cast<unsigned char>(keys[hi].first[p.depth]) == byte) ++hi;
      auto child = static_cast<State>(labels_.size());
      labels_.push_back(byte);
      // Marked now rather than when taken: nodes made later look at their failure link's mark.
      if (keys[lo].first.size() == p.depth + 1) {
        terminal_.push_back(static_cast<std::uint32_t>(terminals_.size()));
        terminals_.push_back(Terminal{keys[lo].second, p.depth + 1});
      } else {
        terminal_.push_back(kNone);
      }
      // The parent's failure link is shallower, so its children are numbered already.
      State fail = p.node == kRoot ? kRoot : next(fail_[p.node], byte);
      fail_.push_back(fail);
      output_.push_back(terminal_[fail] != kNone ? fail : output_[fail]);
      if (p.node == kRoot) root_[byte] = child;
      queue.push_back(Pending{lo, hi, p.depth + 1, child});
      lo = hi;
    }
  }
  first_child_.push_back(static_cast<std::uint32_t>(labels_.size()));
  if (labels_.size() < most_nodes / 2) {
    first_child_.shrink_to_fit();
    labels_.shrink_to_fit();
    terminal_.shrink_to_fit();
    fail_.shrink_to_fit();
    output_.shrink_to_fit();
  }
  for (std::size_t d = 1; d <= kShallow; ++d) level_end_[d] = std::max(level_end_[d], level_end_[d - 1]);
}

}  // namespace vemo::subword
