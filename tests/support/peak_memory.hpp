#pragma once

// What a piece of code held at its peak: the process's resident peak restarted before it runs,
// read after. Freed heap is handed back before and after, so that only what the code holds
// counts, and tests after it that read the process's own figures do not find its heap.

#include <cstdint>

#include "vemo/sys/memory_status.hpp"

namespace vemo::test_support {

template <class Run>
std::uint64_t peak_growth(Run&& run) {
  sys::restart_peak_memory();
  const double before = sys::process_status_bytes("VmRSS").value_or(0);
  run();
  const double peak = sys::process_status_bytes("VmHWM").value_or(0);
  sys::restart_peak_memory();
  return peak > before ? static_cast<std::uint64_t>(peak - before) : 0;
}

}  // namespace vemo::test_support
