#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::subword {

// A byte trie from keys to 32-bit values with the failure links of a matching automaton, so that
// a text is matched against every key in one pass whatever the keys' lengths: walking the trie
// from every position instead costs the text's length times the longest key.
//
// Nodes are numbered breadth first, so a node's children are the consecutive nodes from
// first_child_[node] to first_child_[node + 1], and a node needs no list of its children: about
// 17 bytes per node, built without a structure per node.
class ByteTrie {
 public:
  using State = std::uint32_t;  // a node; kRoot is the empty prefix
  static constexpr State kRoot = 0;

  // Keys go in before freeze(); the trie is read-only afterwards. The texts a key was given by
  // must stay alive until freeze(). A key given twice keeps its last value.
  void insert(std::string_view key, std::uint32_t value);
  void freeze();

  bool empty() const { return terminals_.empty(); }
  std::size_t longest_key() const { return longest_key_; }

  // The state after `byte` in state `state`: the longest key prefix that ends the text so far.
  State next(State state, unsigned char byte) const {
    while (true) {
      if (state == kRoot) return root_[byte];
      if (State child = find_child(state, byte); child != kNone) return child;
      state = fail_[state];
    }
  }

  // Calls visit(length, value) for every key that ends the text read into `state`, longest first.
  template <class Visit>
  void for_each_match(State state, Visit&& visit) const {
    State node = terminal_[state] != kNone ? state : output_[state];
    for (; node != kNone; node = output_[node]) {
      const Terminal& t = terminals_[terminal_[node]];
      visit(std::size_t{t.length}, t.value);
    }
  }

  // The longest key that ends the text read into `state`, as (length, value); length 0 if none.
  std::pair<std::size_t, std::uint32_t> longest_match(State state) const {
    State node = terminal_[state] != kNone ? state : output_[state];
    if (node == kNone) return {0, 0};
    const Terminal& t = terminals_[terminal_[node]];
    return {t.length, t.value};
  }

  // Whether the text read into `state` shares at most `length` bytes with the start of a key, so
  // that no key occurrence still open began before that many bytes back. Exact up to kShallow
  // bytes; past that it may answer no where the answer is yes.
  static constexpr std::size_t kShallow = 8;
  bool at_most_deep(State state, std::size_t length) const {
    return state < level_end_[std::min(length, kShallow)];
  }

  // Calls visit(length, value) for each key that is a prefix of text[pos..], shortest first, by
  // walking down from the root (as deep as the text follows the trie).
  template <class Visit>
  void for_each_prefix(std::string_view text, std::size_t pos, Visit&& visit) const {
    if (empty()) return;
    State node = kRoot;
    for (std::size_t i = pos; i < text.size(); ++i) {
      node = node == kRoot ? root_[static_cast<unsigned char>(text[i])]
                           : find_child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone || node == kRoot) return;
      if (terminal_[node] != kNone) visit(i + 1 - pos, terminals_[terminal_[node]].value);
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Terminal {
    std::uint32_t value;
    std::uint32_t length;
  };

  State find_child(State node, unsigned char byte) const {
    const std::uint32_t* begin_child = first_child_.data() + node;
    std::uint32_t lo = begin_child[0], hi = begin_child[1];
    const unsigned char* labels = labels_.data();
    if (hi - lo <= 8) {
      for (std::uint32_t k = lo; k < hi; ++k) {
        if (labels[k] == byte) return k;
      }
      return kNone;
    }
    const unsigned char* at = std::lower_bound(labels + lo, labels + hi, byte);
    return at != labels + hi && *at == byte ? static_cast<State>(at - labels) : kNone;
  }

  // Indexed by node.
  std::vector<std::uint32_t> first_child_;  // one more than the nodes: the end of the last range
  std::vector<unsigned char> labels_;       // the byte on the edge into the node
  std::vector<std::uint32_t> terminal_;     // index into terminals_, or kNone
  std::vector<State> fail_;                 // the longest proper suffix that is a key prefix
  std::vector<State> output_;               // the nearest terminal along the failure links
  std::vector<Terminal> terminals_;
  std::size_t longest_key_ = 0;
  std::array<State, kShallow + 1> level_end_{};  // one past the last node of each depth or less
  // The root's transitions, with failure folded in (kRoot where no key starts with the byte).
  std::array<State, 256> root_ = [] {
    std::array<State, 256> none;
    none.fill(kRoot);
    return none;
  }();
  // Keys while building; dropped by freeze().
  std::vector<std::pair<std::string_view, std::uint32_t>> building_;
};

}  // namespace vemo::subword
