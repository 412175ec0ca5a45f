#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace vemo::sys {

// A whole file mapped read-only. The file handle is closed once the mapping exists; the
// bytes stay valid until the last shared owner lets go.
class MappedFile {
 public:
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  // Maps in the pages of `part` (bytes of this mapping; anything outside it is ignored) now,
  // in one call where the system offers it, instead of one fault at a time later.
  void populate(std::span<const std::uint8_t> part) const;

  // Lets the system take back the pages that lie wholly inside `part` (bytes of this mapping;
  // anything outside it is ignored): the bytes stay readable (touched again, they come back
  // from the file) and the mapping stays.
  void release(std::span<const std::uint8_t> part) const;

 private:
  friend std::expected<std::shared_ptr<const MappedFile>, int> map_file(const std::string& path);
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::span<const std::uint8_t> inside(std::span<const std::uint8_t> part) const;  // the part within the mapping

  const std::uint8_t* data_;
  std::size_t size_;
};

// Asks for huge pages for the whole pages inside [data, data + bytes), before they are first
// touched; a hint only, ignored where the system has none.
void advise_huge_pages(void* data, std::size_t bytes);

// Blocks of at least a huge page start on a huge-page boundary (see HugePageAllocator).
inline constexpr std::size_t kHugeBlockBytes = std::size_t{2} << 20;

// A block of `bytes` (at least kHugeBlockBytes) that starts on a huge-page boundary, asked to lie
// on huge pages, zero-filled; nullptr when the system has no memory for it. Given back by
// free_huge_block with the same size. It maps no more than its own pages at any moment, save
// where no huge-page boundary just below the system's choice is free: then a huge page more
// while it is placed.
void* allocate_huge_block(std::size_t bytes);
// The same block mapped with a huge page to spare, the spare then unmapped at both ends: how
// allocate_huge_block places it where neither boundary beside the system's choice is free.
void* allocate_huge_block_with_spare(std::size_t bytes);
void free_huge_block(void* block, std::size_t bytes);

// An allocator for long arrays that are read with a stride of a page or more: a large block
// lies wholly on huge pages (a block from malloc starts just past a small page, and only the
// huge pages wholly inside it could be given). Smaller blocks come from operator new.
template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeBlockBytes) return static_cast<T*>(::operator new(bytes));
    void* block = allocate_huge_block(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugeBlockBytes) return ::operator delete(p);
    free_huge_block(p, n * sizeof(T));
  }

  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// Maps the whole file at path; an empty file gives an empty mapping. On failure the errno
// value of the call that failed (open, fstat or mmap).
std::expected<std::shared_ptr<const MappedFile>, int> map_file(const std::string& path);

}  // namespace vemo::sys
