/*
 * Fills a 64-bit value from getrandom, retrying when a signal interrupts the call and keeping any
 * partial reads. Only when the kernel fails with some other error does it return a mix of the
 * monotonic clock, a stack address and this function's own address instead.
 */
#include "vemo/sys/random.hpp"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

namespace vemo::sys {

std::uint64_t random_u64() {
  std::uint64_t bits = 0;
  auto* out = reinterpret_cast<unsigned char*>(&bits);
  std::size_t got = 0;
  while (got < sizeof bits) {
    ssize_t n = getrandom(out + got, sizeof bits - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof bits) return bits;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto stack = reinterpret_cast<std::uintptr_t>(&now);
  auto code = reinterpret_cast<std::uintptr_t>(&random_u64);
  return (static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull) ^ (stack << 17) ^ code ^
         static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace vemo::sys
