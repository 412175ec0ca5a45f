#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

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

// Maps the whole file at path; an empty file gives an empty mapping. On failure the errno
// value of the call that failed (open, fstat or mmap).
std::expected<std::shared_ptr<const MappedFile>, int> map_file(const std::string& path);

}  // namespace vemo::sys
