#include "vemo/sys/mmap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemo::sys {
namespace {

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// The whole pages of `page` bytes inside [data, data + bytes), or none.
struct PageRange {
  void* first = nullptr;
  std::size_t bytes = 0;
};

PageRange inner_pages(const void* data, std::size_t bytes, std::uintptr_t page) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last <= first) return {};
  return {reinterpret_cast<void*>(first), last - first};
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

std::size_t whole_pages(std::size_t bytes) {
  const std::uintptr_t page = page_size();
  return (bytes + page - 1) / page * page;
}

// Private zero-filled pages of `length` bytes, at `hint` when `flags` ask for it; nullptr when
// the system gives none.
void* map_anonymous(void* hint, std::size_t length, int flags) {
  void* mapped = ::mmap(hint, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

// `length` bytes at `at` when that space is free; nullptr otherwise.
void* map_at(std::uintptr_t at, std::size_t length) {
  void* mapped = map_anonymous(reinterpret_cast<void*>(at), length, MAP_FIXED_NOREPLACE);
  if (mapped == nullptr || reinterpret_cast<std::uintptr_t>(mapped) == at) return mapped;
  ::munmap(mapped, length);  // a system that takes the address as a hint only
  return nullptr;
}

}  // namespace

MappedFile::~MappedFile() {
  if (size_ != 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::span<const std::uint8_t> MappedFile::inside(std::span<const std::uint8_t> part) const {
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  const auto begin = std::max(reinterpret_cast<std::uintptr_t>(part.data()), base);
  const auto end = std::min(reinterpret_cast<std::uintptr_t>(part.data()) + part.size(), base + size_);
  if (size_ == 0 || end <= begin) return {};
  return {data_ + (begin - base), end - begin};
}

void MappedFile::populate(std::span<const std::uint8_t> part) const {
  part = inside(part);
  if (part.empty()) return;
  const std::uintptr_t page = page_size();
  // Outward to whole pages: every byte asked for is mapped. The mapping's start is page-aligned
  // and its last page is whole in memory.
  const auto first = reinterpret_cast<std::uintptr_t>(part.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(part.data()) + part.size();
#ifdef MADV_POPULATE_READ
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ);
#endif
  // Some hypervisors enter a page into the process's translation only on its first access
  // (populating does not count): one read per page does that here, on the loading threads.
  for (std::uintptr_t p = first; p < end; p += page) (void)*reinterpret_cast<const volatile std::uint8_t*>(p);
}

void MappedFile::release(std::span<const std::uint8_t> part) const {
  part = inside(part);
  if (part.empty()) return;
  // Only whole pages: a page shared with a neighbouring range may still be in use. A private
  // read-only mapping has no changes to lose.
  const PageRange pages = inner_pages(part.data(), part.size(), page_size());
  if (pages.bytes != 0) ::madvise(pages.first, pages.bytes, MADV_DONTNEED);
}

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const PageRange pages = inner_pages(data, bytes, kHuge);
  if (pages.bytes != 0) ::madvise(pages.first, pages.bytes, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void* allocate_huge_block_with_spare(std::size_t bytes) {
  if (bytes > std::size_t(-1) - 2 * kHuge) return nullptr;
  const std::size_t length = whole_pages(bytes);
  void* mapped = map_anonymous(nullptr, length + kHuge, 0);
  if (mapped == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t first = (start + kHuge - 1) / kHuge * kHuge;
  if (first > start) ::munmap(mapped, first - start);
  if (const std::uintptr_t end = start + length + kHuge; end > first + length) {
    ::munmap(reinterpret_cast<void*>(first + length), end - (first + length));
  }
  advise_huge_pages(reinterpret_cast<void*>(first), length);
  return reinterpret_cast<void*>(first);
}

void* allocate_huge_block(std::size_t bytes) {
  if (bytes > std::size_t(-1) - 2 * kHuge) return nullptr;
  const std::size_t length = whole_pages(bytes);
  // The block's own length first: a process bounded by its address space or data size never
  // has more mapped than the block, which is what a caller weighs.
  void* mapped = map_anonymous(nullptr, length, 0);
  if (mapped == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  if (start % kHuge != 0) {
    // Moved to the huge-page boundary just below it or just above it, whichever is free.
    ::munmap(mapped, length);
    const std::uintptr_t below = start / kHuge * kHuge;
    mapped = map_at(below, length);
    if (mapped == nullptr) mapped = map_at(below + kHuge, length);
    if (mapped == nullptr) return allocate_huge_block_with_spare(bytes);
  }
  advise_huge_pages(mapped, length);
  return mapped;
}

void free_huge_block(void* block, std::size_t bytes) { ::munmap(block, whole_pages(bytes)); }

std::expected<std::shared_ptr<const MappedFile>, int> map_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  FdCloser closer{fd};

  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a zero length, and an empty file has no bytes to share anyway.
  if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));

  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(errno);
  return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(data), size));
}

}  // namespace vemo::sys
