#include "vemo/inference/bundle.hpp"
#include "vemo/sys/memory_status.hpp"

namespace vemo {

Status check_memory_need(std::string_view subject, std::uint64_t bytes, std::uint64_t held, std::uint64_t reserved) {
  // Every figure leaves out what the process holds already; what it holds of this need is not
  // needed again.
  const std::optional<sys::MemoryLimit> limit = sys::memory_limit({.written = held, .reserved = reserved});
  if (!limit) return {};
  if (bytes <= limit->bytes) return {};
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  // Rounded up without adding first: a need that saturated at 2^64 - 1 must not wrap to 0.
  return fail(ErrorKind::Unsupported, "{} need {} MiB of memory, more than the {} MiB of {}", subject,
              bytes / mib + (bytes % mib != 0 ? 1 : 0), limit->bytes / mib, limit->what);
}

}  // namespace vemo
