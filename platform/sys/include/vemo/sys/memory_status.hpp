#pragma once

// The process's own memory figures, for the benchmarks and tools that report peak memory.

#include <optional>
#include <string_view>

namespace vemo::sys {

// Bytes of one "Name:   N kB" line of /proc/self/status ("VmRSS", "VmHWM"); nothing when the
// file or the line is missing.
std::optional<double> process_status_bytes(std::string_view name);

// Starts the peak ("VmHWM") over from the current size, with freed heap handed back first, so
// that what came before does not count.
void restart_peak_memory();

}  // namespace vemo::sys
