// The memory the process can still get: the least of the memory and swap the system has
// available, its address-space limit less what it has mapped, its data-size limit less the
// private writable memory it has mapped, and its control groups' limits less their use, read
// from files a test lays out; what the process holds and will use again given back to each.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "vemo/sys/memory_status.hpp"

namespace vemo::sys {
namespace {

using test_support::InjectedMemory;
using test_support::MemoryFigures;

// Byte units for the expected figures. They are 64-bit, so sums like 8 * GiB or 10 * GiB do not
// overflow.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Each expected `what` is compared for equality with the MemoryLimit that memory_limit returns, so
// these strings must match, word for word, the text it names for each bound.
constexpr std::string_view PHYSICAL = "physical memory and swap the system has available";
constexpr std::string_view ADDRESS_SPACE = "the process's address-space limit not yet in use";
constexpr std::string_view DATA = "the process's data-size limit not yet in use";
constexpr std::string_view CGROUP = "the control group's memory limit not yet in use";

using Files = std::vector<std::pair<std::string, std::string>>;

// Lays out a cgroup v2 process: the given group files plus a proc/self/cgroup line "0::<path>".
// For example, v2("/app", {...}) adds "0::/app\n", so that case's files sit under
// sys/fs/cgroup/app. Paths have no leading slash, like every file in the table.
Files v2(std::string path, Files groups) {
  groups.emplace_back("proc/self/cgroup", "0::" + path + "\n");
  return groups;
}

// A layout holding only proc/meminfo. In the first case, MemAvailable 6291456 kB (6 GiB) plus
// SwapFree 2097152 kB (2 GiB) gives 8 GiB, and MemFree is not counted. MemFree's 1 GiB counts only
// in the second case, where MemAvailable is absent.
Files meminfo(std::string text) { return {{"proc/meminfo", std::move(text)}}; }

// Each case sets one bound lowest and checks both the bytes it leaves and the bound named. The
// held figures are added back before subtracting: address space 6 - 5 + 1 + 2 = 4 GiB, data 3 - 3
// + 1 + 2 = 3 GiB. Physical memory gets back only the written part, so 1 + 2 = 3 GiB. A control
// group also gets only the written part, so 2 - 0 + 1 = 3 GiB.
TEST(MemoryLimit, TheLeastOfWhatEachBoundLeaves) {
  // The figure cgroup v1 writes for a group with no limit; its case expects physical memory, not
  // the group, to bound the result.
  const std::string v1_unlimited = "9223372036854771712\n";
  // One row per case: a trace label, the figures to inject, and the expected bytes and bound.
  // `held` defaults to nothing held, so only rows that name it give memory back.
  const struct {
    const char* name;
    // Figures left out of a row keep MemoryFigures' defaults. A row with only .physical and files
    // is bounded by physical memory and the control groups alone.
    MemoryFigures figures;
    // Cgroup rows subtract reclaimable inactive file pages from the use. For v2, 8589934592 -
    // (8000000000 - 6000000000). For v1 the whole subtree's total_inactive_file counts: 4 GiB - (3
    // GiB - 2 GiB) = 3 GiB. Use past the limit gives 0, not a wrapped value.
    std::uint64_t bytes;
    // The bound that leaves the least is named. When a limit exceeds a wider one, the wider one
    // wins: data 5 GiB against address space 4 - 3 = 1 GiB names ADDRESS_SPACE.
    std::string_view what;
    // Memory the process holds: `written` is given back to every bound, `reserved` only to the
    // address-space and data-size bounds.
    HeldMemory held = {};
  } cases[] = {
      {"available memory and free swap, whatever other processes hold",
       {.physical = std::nullopt,
        .files = meminfo("MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:    6291456 kB\n"
                         "SwapTotal:       8388608 kB\nSwapFree:        2097152 kB\n")},
       8 * GiB, PHYSICAL},
      {"free memory where the system tells nothing available",
       {.physical = std::nullopt, .files = meminfo("MemTotal: 16777216 kB\nMemFree: 1048576 kB\nSwapFree: 0 kB\n")},
       1 * GiB, PHYSICAL},
      {"available memory with what the process holds and will use given back",
       {.physical = std::nullopt, .files = meminfo("MemAvailable: 1048576 kB\nSwapFree: 0 kB\n")}, 3 * GiB, PHYSICAL,
       {.written = 2 * GiB, .reserved = 5 * GiB}},
      {"address space less what is mapped", {.physical = 10 * GiB, .address_space = 6 * GiB, .vm_size = 2 * GiB},
       4 * GiB, ADDRESS_SPACE},
      {"address space given back what is held, written or only reserved",
       {.physical = 10 * GiB, .address_space = 6 * GiB, .vm_size = 5 * GiB}, 4 * GiB, ADDRESS_SPACE,
       {.written = 1 * GiB, .reserved = 2 * GiB}},
      {"data size less the private writable memory mapped",
       {.physical = 10 * GiB, .address_space = 8 * GiB, .data = 3 * GiB, .vm_size = 4 * GiB, .vm_data = 1 * GiB},
       2 * GiB, DATA},
      {"data size given back what is held, written or only reserved",
       {.physical = 10 * GiB, .data = 3 * GiB, .vm_size = 4 * GiB, .vm_data = 3 * GiB}, 3 * GiB, DATA,
       {.written = 1 * GiB, .reserved = 2 * GiB}},
      {"data mapped past its limit", {.physical = 10 * GiB, .data = GiB, .vm_data = 2 * GiB}, 0, DATA},
      {"a data-size limit above the address space leaves the address space",
       {.physical = 10 * GiB, .address_space = 4 * GiB, .data = 5 * GiB, .vm_size = 3 * GiB, .vm_data = 1 * GiB},
       1 * GiB, ADDRESS_SPACE},
      {"a control group given back only what is written",
       {.physical = 10 * GiB,
        .files = v2("/", {{"sys/fs/cgroup/memory.max", "2147483648\n"}, {"sys/fs/cgroup/memory.current", "0\n"}})},
       3 * GiB, CGROUP, {.written = 1 * GiB, .reserved = 4 * GiB}},
      {"address space mapped past its limit", {.physical = 10 * GiB, .address_space = GiB, .vm_size = 2 * GiB}, 0,
       ADDRESS_SPACE},
      {"an address-space limit above physical leaves physical",
       {.physical = 3 * GiB, .address_space = 6 * GiB, .vm_size = 2 * GiB}, 3 * GiB, PHYSICAL},
      {"v2 limit less use",
       {.physical = 10 * GiB,
        .files = v2("/app", {{"sys/fs/cgroup/app/memory.max", "3221225472\n"},
                             {"sys/fs/cgroup/app/memory.current", "1073741824\n"}})},
       2 * GiB, CGROUP},
      {"v2 \"max\" sets no limit",
       {.physical = 10 * GiB,
        .files = v2("/app", {{"sys/fs/cgroup/app/memory.max", "max\n"},
                             {"sys/fs/cgroup/app/memory.current", "1073741824\n"}})},
       10 * GiB, PHYSICAL},
      {"v2 a group above bounds the process's",
       {.physical = 10 * GiB,
        .files = v2("/app/job", {{"sys/fs/cgroup/app/job/memory.max", "max\n"},
                                 {"sys/fs/cgroup/app/job/memory.current", "100\n"},
                                 {"sys/fs/cgroup/app/memory.max", "2147483648\n"},
                                 {"sys/fs/cgroup/app/memory.current", "1610612736\n"}})},
       512 * MiB, CGROUP},
      {"v2 a path of another namespace leaves the mount's own group",
       {.physical = 10 * GiB,
        .files = v2("/../../elsewhere", {{"sys/fs/cgroup/memory.max", "1073741824\n"},
                                         {"sys/fs/cgroup/memory.current", "0\n"}})},
       1 * GiB, CGROUP},
      {"v2 use past the limit leaves nothing",
       {.physical = 10 * GiB,
        .files = v2("/", {{"sys/fs/cgroup/memory.max", "1048576\n"}, {"sys/fs/cgroup/memory.current", "2097152\n"}})},
       0, CGROUP},
      {"v2 inactive file pages in the use are reclaimable",
       {.physical = 10 * GiB,
        .files = v2("/app", {{"sys/fs/cgroup/app/memory.max", "8589934592\n"},
                             {"sys/fs/cgroup/app/memory.current", "8000000000\n"},
                             {"sys/fs/cgroup/app/memory.stat",
                              "anon 1000000000\nfile 7000000000\nactive_file 1000000000\n"
                              "inactive_file 6000000000\n"}})},
       8589934592 - 2000000000, CGROUP},
      {"v2 a memory.stat without inactive_file subtracts nothing",
       {.physical = 10 * GiB,
        .files = v2("/app", {{"sys/fs/cgroup/app/memory.max", "3221225472\n"},
                             {"sys/fs/cgroup/app/memory.current", "1073741824\n"},
                             {"sys/fs/cgroup/app/memory.stat", "anon 1073741824\nactive_file 536870912\n"}})},
       2 * GiB, CGROUP},
      {"v2 inactive file pages beyond the use leave the whole limit",
       {.physical = 10 * GiB,
        .files = v2("/", {{"sys/fs/cgroup/memory.max", "1073741824\n"},
                          {"sys/fs/cgroup/memory.current", "100\n"},
                          {"sys/fs/cgroup/memory.stat", "inactive_file 200\n"}})},
       1 * GiB, CGROUP},
      {"v1 the whole subtree's inactive file pages are reclaimable",
       {.physical = 10 * GiB,
        .files = {{"proc/self/cgroup", "4:memory:/grp\n"},
                  {"sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "4294967296\n"},
                  {"sys/fs/cgroup/memory/grp/memory.usage_in_bytes", "3221225472\n"},
                  {"sys/fs/cgroup/memory/grp/memory.stat",
                   "inactive_file 536870912\ntotal_inactive_file 2147483648\n"}}},
       3 * GiB, CGROUP},
      {"v1 memory controller among others",
       {.physical = 10 * GiB,
        .files = {{"proc/self/cgroup", "5:cpu,cpuacct:/grp\n4:blkio,memory:/grp\n"},
                  {"sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "4294967296\n"},
                  {"sys/fs/cgroup/memory/grp/memory.usage_in_bytes", "1073741824\n"},
                  {"sys/fs/cgroup/cpu,cpuacct/grp/memory.limit_in_bytes", "1\n"}}},
       3 * GiB, CGROUP},
      {"v1 unlimited",
       {.physical = 10 * GiB,
        .files = {{"proc/self/cgroup", "4:memory:/\n"},
                  {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited},
                  {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"}}},
       10 * GiB, PHYSICAL},
      {"v1 and v2 both: the lower",
       {.physical = 10 * GiB,
        .files = {{"proc/self/cgroup", "4:memory:/a\n0::/b\n"},
                  {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "5368709120\n"},
                  {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "0\n"},
                  {"sys/fs/cgroup/b/memory.max", "6442450944\n"},
                  {"sys/fs/cgroup/b/memory.current", "2147483648\n"}}},
       4 * GiB, CGROUP},
      {"no group files", {.physical = 10 * GiB, .files = v2("/app", {})}, 10 * GiB, PHYSICAL},
  };
  // The injected figures live for one pass of the loop, so each case is read under its own figures
  // only.
  for (const auto& c : cases) {
    // Puts the case's name in any failure reported within this pass.
    SCOPED_TRACE(c.name);
    InjectedMemory injected(c.figures);
    const std::optional<MemoryLimit> limit = memory_limit(c.held);
    // Stops the test at the first case without a limit, since the next two lines dereference it.
    ASSERT_TRUE(limit);
    // A parent group can bound a child: app/job's "max" leaves app's 2 GiB - 1.5 GiB = 512 MiB.
    // For v1, only the line whose controllers include memory is followed, so the cpu,cpuacct
    // file's 1 is never read.
    EXPECT_EQ(limit->bytes, c.bytes);
    // Checked apart from the bytes, since two bounds may leave similar amounts while only one is
    // named.
    EXPECT_EQ(limit->what, c.what);
  }
}

}  // namespace
}  // namespace vemo::sys
