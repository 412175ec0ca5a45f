#include "vemo/sys/memory_status.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace vemo::sys {
namespace {

std::mutex& sources_mutex() {
  static std::mutex mutex;
  return mutex;
}

MemorySources& current_sources() {
  static MemorySources sources;
  return sources;
}

// The values of the "Name:   N kB" lines of `names` in one reading of `file`, in bytes; nothing
// for a line (or a file) that is missing.
template <std::size_t N>
std::array<std::optional<double>, N> status_lines(const std::string& file, const std::array<std::string_view, N>& names) {
  std::array<std::optional<double>, N> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
        values[i] = std::strtod(line.c_str() + name.size() + 1, nullptr) * 1024.0;
    }
  }
  return values;
}

std::optional<double> status_bytes(const std::string& file, std::string_view name) {
  return status_lines<1>(file, {name})[0];
}

std::uint64_t bytes_or_0(std::optional<double> value) { return static_cast<std::uint64_t>(value.value_or(0.0)); }

std::uint64_t less(std::uint64_t cap, std::uint64_t used) { return cap > used ? cap - used : 0; }

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void keep_lower(std::optional<MemoryLimit>& limit, std::uint64_t bytes, std::string_view what) {
  if (!limit || bytes < limit->bytes) limit = MemoryLimit{bytes, what};
}

std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The first line of a small file as a number; nothing for "max", a missing file or other text.
std::optional<std::uint64_t> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  return leading_number(text);
}

// The value of the "key value" line of a group's "memory.stat"; nothing when the file or the
// key is missing.
std::optional<std::uint64_t> stat_number(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      return leading_number(std::string_view(line).substr(key.size() + 1));
  }
  return std::nullopt;
}

// The least limit less use over the group at `path` under `mount` and every group above it:
// each of them bounds the process. A group that is not found there (a path of another
// namespace) leaves the groups above it, down to the mount. The use counts page cache too;
// the inactive file pages of it (the `reclaimable` key of "memory.stat") are given back
// before the limit is met, so they do not count as used.
std::optional<std::uint64_t> group_room(const std::filesystem::path& mount, std::string_view path,
                                        const char* limit_file, const char* use_file, std::string_view reclaimable) {
  std::filesystem::path relative = std::filesystem::path(path).relative_path().lexically_normal();
  if (!relative.empty() && *relative.begin() == "..") relative.clear();
  std::optional<std::uint64_t> room;
  while (true) {
    const std::filesystem::path dir = mount / relative;
    if (const auto cap = read_number(dir / limit_file)) {
      const std::uint64_t used =
          less(read_number(dir / use_file).value_or(0), stat_number(dir / "memory.stat", reclaimable).value_or(0));
      const std::uint64_t left = less(*cap, used);
      if (!room || left < *room) room = left;
    }
    if (relative.empty() || relative == ".") break;
    relative = relative.parent_path();
  }
  return room;
}

// What the process's control groups still let it have: version 2 ("0::path", "memory.max"
// less "memory.current") and version 1 (the "memory" controller, "memory.limit_in_bytes" less
// "memory.usage_in_bytes"), the lower when both are there; each use less its reclaimable file
// pages ("inactive_file", "total_inactive_file").
std::optional<std::uint64_t> cgroup_room(const std::string& root) {
  const std::filesystem::path base(root);
  std::ifstream in(base / "proc/self/cgroup");
  std::optional<std::uint64_t> room;
  auto take = [&](std::optional<std::uint64_t> found) {
    if (found && (!room || *found < *room)) room = found;
  };
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view hierarchy(line.data(), first);
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    const std::string_view path(line.data() + second + 1, line.size() - second - 1);
    if (hierarchy == "0" && controllers.empty()) {
      take(group_room(base / "sys/fs/cgroup", path, "memory.max", "memory.current", "inactive_file"));
      continue;
    }
    for (std::size_t start = 0; start <= controllers.size();) {
      std::size_t end = controllers.find(',', start);
      if (end == std::string_view::npos) end = controllers.size();
      if (controllers.substr(start, end - start) == "memory") {
        take(group_room(base / "sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes",
                        "total_inactive_file"));
        break;
      }
      start = end + 1;
    }
  }
  return room;
}

// Memory the system can give now without swapping out what is in use ("MemAvailable", which
// other processes' memory has already left out) and the swap still free. Without
// "MemAvailable" (kernels before 3.14) only the free memory counts.
std::optional<std::uint64_t> available_physical(const std::string& meminfo) {
  const auto [available, free, swap] = status_lines<3>(meminfo, {"MemAvailable", "MemFree", "SwapFree"});
  const std::optional<double> memory = available ? available : free;
  if (!memory) return std::nullopt;
  return plus(bytes_or_0(memory), bytes_or_0(swap));
}

// The soft limit of `resource`; nothing when it is unlimited.
std::optional<std::uint64_t> system_limit(int resource) {
  struct rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// An injected limit in place of the process's own; max stands for none.
std::optional<std::uint64_t> process_limit(std::optional<std::uint64_t> injected, int resource) {
  const std::optional<std::uint64_t> limit = injected ? injected : system_limit(resource);
  if (limit == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return limit;
}

}  // namespace

std::optional<double> process_status_bytes(std::string_view name) { return status_bytes("/proc/self/status", name); }

void restart_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

MemorySources set_memory_sources(MemorySources sources) {
  std::lock_guard lock(sources_mutex());
  return std::exchange(current_sources(), std::move(sources));
}

std::optional<MemoryLimit> memory_limit(HeldMemory given) {
  MemorySources sources;
  {
    std::lock_guard lock(sources_mutex());
    sources = current_sources();
  }
  std::optional<MemoryLimit> limit;
  const std::optional<std::uint64_t> physical = sources.physical ? sources.physical : available_physical(sources.meminfo);
  if (physical) keep_lower(limit, plus(*physical, given.written), "physical memory and swap the system has available");
  // Mapped but never written, held memory counts under these limits as written memory does.
  const std::uint64_t held = plus(given.written, given.reserved);
  const std::optional<std::uint64_t> address_space = process_limit(sources.address_space, RLIMIT_AS);
  const std::optional<std::uint64_t> data = process_limit(sources.data, RLIMIT_DATA);
  if (address_space || data) {
    const auto [vm_size, vm_data] = status_lines<2>(sources.status, {"VmSize", "VmData"});
    // Everything the process has mapped already counts against this limit, files included.
    if (address_space) {
      keep_lower(limit, plus(less(*address_space, bytes_or_0(vm_size)), held),
                 "the process's address-space limit not yet in use");
    }
    // Private writable mappings count against it (heap and anonymous maps, not mapped files).
    if (data) {
      keep_lower(limit, plus(less(*data, bytes_or_0(vm_data)), held), "the process's data-size limit not yet in use");
    }
  }
  if (const auto room = cgroup_room(sources.cgroup_root)) {
    keep_lower(limit, plus(*room, given.written), "the control group's memory limit not yet in use");
  }
  return limit;
}

}  // namespace vemo::sys
