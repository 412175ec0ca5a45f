#pragma once

// memory_limit reading figures and files of the test's own for as long as an InjectedMemory
// lives, so that no test depends on the memory of the machine that runs it.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vemo/sys/memory_status.hpp"

namespace vemo::test_support {

struct MemoryFigures {
  // Available memory plus free swap; nothing: read from the "proc/meminfo" among `files`.
  std::optional<std::uint64_t> physical = 0;
  std::uint64_t address_space = std::numeric_limits<std::uint64_t>::max();  // max: no limit
  std::uint64_t data = std::numeric_limits<std::uint64_t>::max();           // max: no limit
  // The process's status, in whole KiB; or the process's own when real_status is set.
  std::uint64_t vm_size = 0;
  std::uint64_t vm_data = 0;
  bool real_status = false;
  // Files under the folder that stands for "/" ("proc/self/cgroup", "proc/meminfo",
  // "sys/fs/cgroup/...").
  std::vector<std::pair<std::string, std::string>> files = {};
};

class InjectedMemory {
 public:
  explicit InjectedMemory(const MemoryFigures& figures) {
    static std::atomic<int> count{0};
    root_ = std::filesystem::temp_directory_path() / fmt::format("vemo-memory-{}-{}", ::getpid(), count++);
    std::filesystem::create_directories(root_);
    for (const auto& [path, text] : figures.files) {
      const std::filesystem::path file = root_ / path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    sys::MemorySources sources;
    sources.cgroup_root = root_.string();
    sources.meminfo = (root_ / "proc/meminfo").string();
    sources.physical = figures.physical;
    sources.address_space = figures.address_space;
    sources.data = figures.data;
    if (!figures.real_status) {
      sources.status = (root_ / "status").string();
      std::ofstream(sources.status) << fmt::format("VmSize:\t{} kB\nVmData:\t{} kB\n", figures.vm_size >> 10,
                                                   figures.vm_data >> 10);
    }
    previous_ = sys::set_memory_sources(std::move(sources));
  }
  // `physical` bytes, none of them held, and nothing else bounding the process.
  explicit InjectedMemory(std::uint64_t physical) : InjectedMemory(MemoryFigures{.physical = physical}) {}

  InjectedMemory(const InjectedMemory&) = delete;
  InjectedMemory& operator=(const InjectedMemory&) = delete;
  ~InjectedMemory() {
    sys::set_memory_sources(std::move(previous_));
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
  sys::MemorySources previous_;
};

}  // namespace vemo::test_support
