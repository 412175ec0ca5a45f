#include "vemo/subword/trie.hpp"

namespace vemo::subword {

void ByteTrie::insert(std::string_view key, std::uint32_t value) {
  if (nodes_.empty()) {
    building_.emplace_back();
    nodes_.assign(1, Node{});
  }
  std::uint32_t node = 0;
  for (char ch : key) {
    auto byte = static_cast<unsigned char>(ch);
    auto it = building_[node].find(byte);
    if (it == building_[node].end()) {
      auto next = static_cast<std::uint32_t>(nodes_.size());
      building_[node].emplace(byte, next);
      building_.emplace_back();
      nodes_.push_back(Node{});
      node = next;
    } else {
      node = it->second;
    }
  }
  nodes_[node].value = value;
}

void ByteTrie::freeze() {
  labels_.clear();
  targets_.clear();
  for (std::size_t i = 0; i < building_.size(); ++i) {
    nodes_[i].first_child = static_cast<std::uint32_t>(labels_.size());
    nodes_[i].child_count = static_cast<std::uint32_t>(building_[i].size());
    for (auto [byte, target] : building_[i]) {
      labels_.push_back(byte);
      targets_.push_back(target);
    }
  }
  root_.fill(kNone);
  if (!building_.empty()) {
    for (auto [byte, target] : building_[0]) root_[byte] = target;
  }
  building_.clear();
  building_.shrink_to_fit();
}

}  // namespace vemo::subword
