#pragma once

// The process's own memory figures, for the benchmarks and tools that report peak memory, and
// the most memory the machine can give the process.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vemo::sys {

// Bytes of one "Name:   N kB" line of /proc/self/status ("VmRSS", "VmHWM"); nothing when the
// file or the line is missing.
std::optional<double> process_status_bytes(std::string_view name);

// Starts the peak ("VmHWM") over from the current size, with freed heap handed back first, so
// that what came before does not count.
void restart_peak_memory();

// The most memory the process can be given: physical memory plus swap, or the part of the
// process's address-space limit that it does not use yet when that is lower. `what` says which
// of the two it is; `net_of_use` is set when the figure already leaves out what the process
// has mapped.
struct MemoryLimit {
  std::uint64_t bytes = 0;
  std::string_view what;
  bool net_of_use = false;
};
// Nothing when the system tells neither.
std::optional<MemoryLimit> memory_limit();

}  // namespace vemo::sys
