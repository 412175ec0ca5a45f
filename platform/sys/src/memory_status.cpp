#include "vemo/sys/memory_status.hpp"

#include <malloc.h>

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

}  // namespace vemo::sys
