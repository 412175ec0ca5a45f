#pragma once

// The process-wide work-stealing pool (oneTBB underneath). One task arena with one thread per
// logical CPU the process may run on, the calling thread included; it starts on first use.
// Calls may nest (a task may start another loop) and may come from any thread. Bodies must not
// throw: nothing below the C boundary does.
//
//   pool::parallel_for(n, 64, [&](std::size_t begin, std::size_t end) { ... });
//   pool::parallel_fill(std::span(y), 64, [&](std::size_t i) { return f(i); });
//   Result<std::vector<Column>> cols = pool::parallel_map(n, [&](std::size_t c) -> Result<Column> { ... });

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vemo/kernel/error.hpp"

namespace vemo::pool {

// Threads that run pool work, the calling thread included.
std::size_t thread_count();

namespace detail {
struct ChunkFn {
  void* body;
  void (*call)(void* body, std::size_t begin, std::size_t end);
};
void run_chunks(std::size_t n, std::size_t grain, ChunkFn fn);
}  // namespace detail

// Calls body(begin, end) on disjoint chunks that together cover [0, n) and returns when all
// are done. A chunk holds about `grain` indices or more (grain 0 counts as 1); a loop of at most
// `grain` indices runs on the calling thread alone.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  using B = std::remove_reference_t<Body>;
  detail::ChunkFn fn{const_cast<void*>(static_cast<const void*>(&body)),
                     [](void* b, std::size_t begin, std::size_t end) { (*static_cast<B*>(b))(begin, end); }};
  detail::run_chunks(n, grain, fn);
}

// Parallel loop over the elements of an output array: out[i] = element(i).
template <class T, class Element>
void parallel_fill(std::span<T> out, std::size_t grain, Element&& element) {
  parallel_for(out.size(), grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = element(i);
  });
}

// Parallel map over [0, n): f(i) returns Result<T>. Yields every value in index order, or the
// error of the lowest failing index; indices above a known failure may be skipped.
template <class F, class T = typename std::invoke_result_t<F&, std::size_t>::value_type>
Result<std::vector<T>> parallel_map(std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  std::atomic<std::size_t> first_failure{n};
  std::mutex error_lock;
  std::optional<EngineError> error;
  parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i > first_failure.load(std::memory_order_relaxed)) return;
      Result<T> r = f(i);
      if (r) {
        slots[i].emplace(std::move(*r));
        continue;
      }
      std::lock_guard lock(error_lock);
      if (i < first_failure.load(std::memory_order_relaxed)) {
        first_failure.store(i, std::memory_order_relaxed);
        error = std::move(r.error());
      }
      return;
    }
  });
  if (error) return std::unexpected(std::move(*error));
  std::vector<T> values;
  values.reserve(n);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace vemo::pool
