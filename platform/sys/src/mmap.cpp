#include "vemo/sys/mmap.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemo::sys {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

MappedFile::~MappedFile() {
  if (size_ != 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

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
