#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/subword/hash.hpp"

namespace vemo::subword {

// Token text <-> id, in flat arrays: open-addressing tables of entry numbers over the texts and
// over the ids, so that a lookup costs a probe and one comparison rather than a chain of nodes,
// and memory follows the number of entries whatever the ids are. Both hashes are seeded (see
// hash.hpp): texts and ids are the file's choice.
class Vocab {
 public:
  void reserve(std::size_t count);
  // A text given again takes the new id; the old id keeps naming the text.
  void insert(std::string_view text, std::uint32_t id);

  std::optional<std::uint32_t> find(std::string_view text) const;
  const std::string* text_of(std::uint32_t id) const;
  std::size_t size() const { return texts_.size(); }  // distinct texts

  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t e = 0; e < texts_.size(); ++e) visit(texts_[e], ids_[e]);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = kNone;
  };
  struct IdSlot {
    std::uint32_t id = 0;
    std::uint32_t entry = kNone;
  };
  std::uint32_t hash(std::string_view text) const;
  std::size_t probe(std::string_view text, std::uint32_t hash) const;  // slot of text, or the empty slot
  std::size_t probe_id(std::uint32_t id) const;                         // slot of id, or the empty slot
  void grow();
  void grow_ids(std::size_t count);

  std::vector<std::string> texts_;
  std::vector<std::uint32_t> ids_;  // entry -> id
  std::vector<Slot> slots_;         // text -> entry; size is a power of two, at most half full
  std::vector<IdSlot> id_slots_;    // id -> entry; the same
  std::size_t id_count_ = 0;        // distinct ids (a text given again leaves its old id too)
  HashSeed seed_ = current_hash_seed();
};

struct BpeMerge {
  std::uint32_t rank = 0;
  std::uint32_t new_id = 0;
};

// (left id, right id) -> merge, in one open-addressing array.
class MergeTable {
 public:
  void reserve(std::size_t count);
  void insert_or_assign(std::uint32_t left, std::uint32_t right, BpeMerge merge);
  const BpeMerge* find(std::uint32_t left, std::uint32_t right) const {
    if (slots_.empty()) return nullptr;
    std::uint64_t key = pack(left, right);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = index(key);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return &slot.merge;
      if (slot.key == kEmpty) return nullptr;
    }
  }
  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = kEmpty;
    BpeMerge merge;
  };
  static std::uint64_t pack(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
  }
  std::size_t index(std::uint64_t key) const { return static_cast<std::size_t>((key * multiplier_) >> shift_); }
  void rehash(std::size_t slot_count);

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  unsigned shift_ = 64;
  std::uint64_t multiplier_ = current_hash_seed().k1;  // odd: the top bits of the product are the index
};

}  // namespace vemo::subword
