#include "vemo/inference/bundle.hpp"
#include "vemo/sys/memory_ledger.hpp"

namespace vemo {

Result<sys::MemoryReservation> reserve_memory_need(std::string_view subject, std::uint64_t bytes, std::uint64_t held,
                                                   std::uint64_t reserved, const sys::MemoryReservation* own) {
  // Every figure leaves out what the process holds already; what it holds of this need is not
  // needed again.
  sys::MemoryLimit limit;
  std::optional<sys::MemoryReservation> granted =
      sys::reserve_memory(bytes, {.written = held, .reserved = reserved}, &limit, own);
  if (granted) return std::move(*granted);
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  // Rounded up without adding first: a need that saturated at 2^64 - 1 must not wrap to 0.
  return fail(ErrorKind::Unsupported, "{} need {} MiB of memory, more than the {} MiB of {}", subject,
              bytes / mib + (bytes % mib != 0 ? 1 : 0), limit.bytes / mib, limit.what);
}

}  // namespace vemo
