#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <string_view>
#include <vector>

namespace vemo::subword {

// A byte trie from keys to 32-bit values, frozen into flat arrays once every key is in, so
// that prefix walks touch little memory.
class ByteTrie {
 public:
  // Keys go in before freeze(); the trie is read-only afterwards.
  void insert(std::string_view key, std::uint32_t value);
  void freeze();

  // Calls visit(length, value) for each key that is a prefix of text[pos..], shortest first.
  template <class Visit>
  void for_each_prefix(std::string_view text, std::size_t pos, Visit&& visit) const {
    if (nodes_.empty() || pos >= text.size()) return;
    std::uint32_t node = root_[static_cast<unsigned char>(text[pos])];
    if (node == kNone) return;
    if (nodes_[node].value != kNone) visit(std::size_t{1}, nodes_[node].value);
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].value != kNone) visit(i + 1 - pos, nodes_[node].value);
    }
  }

  bool empty() const { return nodes_.size() <= 1; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Node {
    std::uint32_t first_child = 0;  // index into labels_/targets_
    std::uint32_t child_count = 0;
    std::uint32_t value = kNone;
  };

  std::uint32_t child(std::uint32_t node, unsigned char byte) const {
    const Node& n = nodes_[node];
    const unsigned char* labels = labels_.data() + n.first_child;
    for (std::uint32_t k = 0; k < n.child_count; ++k) {
      if (labels[k] == byte) return targets_[n.first_child + k];
    }
    return kNone;
  }

  // The root's children, looked up directly (empty until freeze()).
  std::array<std::uint32_t, 256> root_ = [] {
    std::array<std::uint32_t, 256> none;
    none.fill(kNone);
    return none;
  }();
  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> targets_;
  // Children while building; dropped by freeze().
  std::vector<std::map<unsigned char, std::uint32_t>> building_;
};

}  // namespace vemo::subword
