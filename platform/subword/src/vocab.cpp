/*
 * Two open-addressing tables with linear probing back the vocabulary. One finds an entry by its
 * text through a seeded 32-bit hash; the other finds it by id. Both point by entry number into the
 * parallel texts_ and ids_ arrays. Each table is a power of two in size and grows before it would
 * pass half full, so a probe always meets an empty slot and ends. MergeTable keeps a third such
 * table, keyed by a packed pair of ids.
 */
#include "vemo/subword/vocab.hpp"

#include <bit>

namespace vemo::subword {

namespace {

// The top bits of a product with an odd seeded factor: ids a file chose to share low bits, or
// any other bits, still spread.
std::size_t id_index(std::uint32_t id, std::uint64_t factor, std::size_t slot_count) {
  // The shift keeps the top log2(slot_count) bits of the 64-bit product: with 8 slots it shifts by
  // 61 and yields 0 to 7, so slot_count must be a power of two.
  return static_cast<std::size_t>((std::uint64_t{id} * factor) >> (64 - std::countr_zero(slot_count)));
}

}  // namespace

std::uint32_t Vocab::hash(std::string_view text) const {
  std::uint64_t h = hash_text(text, seed_);
  // Folds the high half into the low one, so that bits above 32 still reach the slot index taken
  // from the low bits.
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void Vocab::reserve(std::size_t count) {
  texts_.reserve(count);
  ids_.reserve(count);
  grow_ids(count);
  // Keeps the table at most half full: 100 entries ask for bit_ceil(202) = 256 slots.
  std::size_t wanted = std::bit_ceil(count * 2 + 2);
  if (wanted > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(wanted, Slot{});
    for (const Slot& slot : old) {
      // The stored hash is reused, so no text is hashed again when the table grows.
      if (slot.entry != kNone) slots_[probe(texts_[slot.entry], slot.hash)] = slot;
    }
  }
}

// From empty this gives bit_ceil(18) = 32 slots; at 32 slots it asks reserve(32), giving
// bit_ceil(66) = 128, so the table grows fourfold.
void Vocab::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void Vocab::grow_ids(std::size_t count) {
  std::size_t wanted = std::bit_ceil(count * 2 + 2);
  if (wanted <= id_slots_.size()) return;
  std::vector<IdSlot> old = std::move(id_slots_);
  id_slots_.assign(wanted, IdSlot{});
  for (const IdSlot& slot : old) {
    if (slot.entry != kNone) id_slots_[probe_id(slot.id)] = slot;
  }
}

std::size_t Vocab::probe_id(std::uint32_t id) const {
  std::size_t mask = id_slots_.size() - 1;
  for (std::size_t i = id_index(id, seed_.k1, id_slots_.size());; i = (i + 1) & mask) {
    const IdSlot& slot = id_slots_[i];
    if (slot.entry == kNone || slot.id == id) return i;
  }
}

std::size_t Vocab::probe(std::string_view text, std::uint32_t hash) const {
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == kNone) return i;
    if (slot.hash == hash && texts_[slot.entry] == text) return i;
  }
}

void Vocab::insert(std::string_view text, std::uint32_t id) {
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  std::uint32_t hash = this->hash(text);
  Slot& slot = slots_[probe(text, hash)];
  std::uint32_t entry = slot.entry;
  if (entry == kNone) {
    entry = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    ids_.push_back(id);
    slot = Slot{hash, entry};
  } else {
    // A text already present keeps its entry and only takes the new id.
    ids_[entry] = id;
  }
  if ((id_count_ + 1) * 2 > id_slots_.size()) grow_ids(id_slots_.empty() ? 4 : id_slots_.size());
  IdSlot& by_id = id_slots_[probe_id(id)];
  // Counted only when the id is new, so assigning an existing id again leaves the load unchanged.
  if (by_id.entry == kNone) ++id_count_;
  by_id = IdSlot{id, entry};
}

std::optional<std::uint32_t> Vocab::find(std::string_view text) const {
  // An empty table has no mask to probe with, since size minus one would wrap.
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[probe(text, hash(text))];
  if (slot.entry == kNone) return std::nullopt;
  return ids_[slot.entry];
}

const std::string* Vocab::text_of(std::uint32_t id) const {
  if (id_slots_.empty()) return nullptr;
  const IdSlot& slot = id_slots_[probe_id(id)];
  return slot.entry == kNone ? nullptr : &texts_[slot.entry];
}

void MergeTable::reserve(std::size_t count) {
  std::size_t wanted = std::bit_ceil(count * 2 + 2);
  if (wanted > slots_.size()) rehash(wanted);
}

void MergeTable::rehash(std::size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slot_count));
  std::size_t mask = slot_count - 1;
  for (const Slot& slot : old) {
    if (slot.key == kEmpty) continue;
    std::size_t i = index(slot.key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void MergeTable::insert_or_assign(std::uint32_t left, std::uint32_t right, BpeMerge merge) {
  // Starts at 16 slots and doubles, keeping at least one slot in two empty for the probe loop
  // below.
  if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  std::uint64_t key = pack(left, right);
  std::size_t mask = slots_.size() - 1;
  std::size_t i = index(key);
  while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
  if (slots_[i].key == kEmpty) ++count_;
  slots_[i] = Slot{key, merge};
}

}  // namespace vemo::subword
