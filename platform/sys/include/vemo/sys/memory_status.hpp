#pragma once

// The process's own memory figures, for the benchmarks and tools that report peak memory, and
// the memory the process can still be given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::sys {

// Bytes of one "Name:   N kB" line of /proc/self/status ("VmRSS", "VmHWM"); nothing when the
// file or the line is missing.
std::optional<double> process_status_bytes(std::string_view name);

// Starts the peak ("VmHWM") over from the current size, with freed heap handed back first, so
// that what came before does not count.
void restart_peak_memory();

// The most memory the process can still be given: the least of the memory and swap the system
// has available now (other processes' use left out), its address-space limit less what it has
// mapped, its data-size limit less the private writable memory it has mapped, and the memory
// limit of its control group (and of every group above it) less that group's use, the file
// cache it can reclaim left out.
// Every figure leaves out what the process holds already. `what` names the figure that won.
struct MemoryLimit {
  std::uint64_t bytes = 0;
  std::string_view what;
};
// Memory the process holds already that the caller will use again, given back to each figure
// that counts it: `written` pages count under every figure, `reserved` ones (mapped, never
// written) only under the address-space and data-size limits.
struct HeldMemory {
  std::uint64_t written = 0;
  std::uint64_t reserved = 0;
};
// Nothing when the system tells none of them. Each figure with `held` given back to it, then
// the least; a sum past 2^64 - 1 stops at it.
std::optional<MemoryLimit> memory_limit(HeldMemory held = {});

// Where memory_limit reads the machine. Tests point it at figures and files of their own, so
// that what they check never depends on the machine that runs them.
struct MemorySources {
  std::string status = "/proc/self/status";  // "VmSize", "VmData"
  std::string meminfo = "/proc/meminfo";      // "MemAvailable", "SwapFree"
  // A folder standing for "/": its proc/self/cgroup names the process's groups, found under
  // its sys/fs/cgroup (version 2) or sys/fs/cgroup/memory (version 1).
  std::string cgroup_root = "/";
  std::optional<std::uint64_t> physical;       // available memory plus free swap, in place of meminfo's
  std::optional<std::uint64_t> address_space;  // in place of the process's limit; max: none
  std::optional<std::uint64_t> data;           // in place of the process's data-size limit; max: none
};

// Makes memory_limit read `sources` from now on, process-wide; returns what it read before.
MemorySources set_memory_sources(MemorySources sources);

}  // namespace vemo::sys
