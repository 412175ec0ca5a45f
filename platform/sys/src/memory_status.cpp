#include "vemo/sys/memory_status.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vemo::sys {

std::optional<double> process_status_bytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
      return std::strtod(line.c_str() + name.size() + 1, nullptr) * 1024.0;
  }
  return std::nullopt;
}

void restart_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::optional<MemoryLimit> memory_limit() {
  std::optional<MemoryLimit> limit;
  if (struct sysinfo info{}; sysinfo(&info) == 0) {
    const auto unit = static_cast<std::uint64_t>(info.mem_unit == 0 ? 1 : info.mem_unit);
    limit = MemoryLimit{(static_cast<std::uint64_t>(info.totalram) + info.totalswap) * unit, "physical memory and swap"};
  }
  if (struct rlimit as{}; getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    // Everything the process has mapped already counts against this limit, files included.
    const auto in_use = static_cast<std::uint64_t>(process_status_bytes("VmSize").value_or(0.0));
    const auto cap = static_cast<std::uint64_t>(as.rlim_cur);
    const std::uint64_t bytes = cap > in_use ? cap - in_use : 0;
    if (!limit || bytes < limit->bytes) limit = MemoryLimit{bytes, "the process's address-space limit not yet in use", true};
  }
  return limit;
}

}  // namespace vemo::sys
