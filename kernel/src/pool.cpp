/*
 * Runs parallel loops inside one process-wide TBB arena created on first use; thread_count reports
 * that arena's concurrency, and run_chunks hands each index range to the caller's function
 * together with its body pointer.
 */
#include "vemo/kernel/pool.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vemo::pool {
namespace {

tbb::task_arena& arena() {
  // default_concurrency counts the logical CPUs of the process's affinity mask.
  static tbb::task_arena instance(tbb::info::default_concurrency());
  return instance;
}

}  // namespace

std::size_t thread_count() { return static_cast<std::size_t>(arena().max_concurrency()); }

namespace detail {

void run_chunks(std::size_t n, std::size_t grain, ChunkFn fn) {
  grain = std::max<std::size_t>(grain, 1);
  if (n == 0) return;
  // Work no larger than one grain runs as a single call on the caller's thread and skips the
  // arena; n = 0 makes no call.
  if (n <= grain) {
    fn.call(fn.body, 0, n);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { fn.call(fn.body, r.begin(), r.end()); });
  });
}

}  // namespace detail
}  // namespace vemo::pool
