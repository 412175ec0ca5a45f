#pragma once

#include <cstdint>

namespace vemo::sys {

// 64 random bits from the operating system, for seeding hash tables whose keys a file or a text
// chooses. Where the system gives none, bits of the clock and of the process's address layout
// stand in: weaker, but still unknown to whoever wrote the keys.
std::uint64_t random_u64();

}  // namespace vemo::sys
