/*
 * Checks the pool's loop helpers. parallel_for must hand out non-empty [begin, end) ranges that
 * cover each index exactly once, keep small loops on the calling thread, and allow loops nested
 * inside tasks. parallel_fill must write every slot from its index. parallel_map must keep results
 * in index order and report the failure with the lowest index.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/kernel/pool.hpp"

namespace vemo {
namespace {

TEST(Pool, ParallelForCoversEveryIndexOnce) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 1000u, 10007u}) {
    // The counters are atomic because ranges may run on different threads at once.
    std::vector<std::atomic<int>> hits(n);
    pool::parallel_for(n, 7, [&](std::size_t begin, std::size_t end) {
      // Ranges are never empty, so for n = 0 the body must not be called at all.
      ASSERT_LT(begin, end);
      for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " index " << i;
  }
}

TEST(Pool, SmallLoopRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  // Five indices with 8 as the second argument are expected to run entirely on the caller.
  pool::parallel_for(5, 8, [&](std::size_t, std::size_t) { seen = std::this_thread::get_id(); });
  EXPECT_EQ(seen, caller);
}

TEST(Pool, ParallelFillWritesEachElement) {
  std::vector<double> out(5000, -1.0);
  pool::parallel_fill(std::span(out), 16, [](std::size_t i) { return 0.5 * static_cast<double>(i); });
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.5 * static_cast<double>(i));
}

TEST(Pool, LoopsNestInsideTasks) {
  std::atomic<long> total{0};
  pool::parallel_for(64, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      pool::parallel_for(100, 3, [&](std::size_t b, std::size_t e) { total += static_cast<long>(e - b); });
  });
  // 64 outer indices each run a 100-index inner loop, so the range lengths must add up to 6400.
  EXPECT_EQ(total.load(), 6400);
}

TEST(Pool, ParallelMapKeepsIndexOrder) {
  Result<std::vector<std::vector<int>>> r = pool::parallel_map(
      300, [](std::size_t i) -> Result<std::vector<int>> { return std::vector<int>(i % 5, static_cast<int>(i)); });
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ((*r)[i], std::vector<int>(i % 5, static_cast<int>(i)));
}

TEST(Pool, ParallelMapReportsTheLowestFailingIndex) {
  for (int round = 0; round < 20; ++round) {
    // Three indices fail; in every one of 20 rounds, whatever the scheduling, the error must be
    // the one for index 37.
    Result<std::vector<int>> r = pool::parallel_map(2000, [](std::size_t i) -> Result<int> {
      if (i == 1500 || i == 37 || i == 900) return fail(ErrorKind::ShapeMismatch, "bad {}", i);
      return static_cast<int>(i);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "bad 37");
  }
}

TEST(Pool, ParallelMapOfNothingIsEmpty) {
  Result<std::vector<int>> r = pool::parallel_map(0, [](std::size_t) -> Result<int> { return 1; });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(Pool, OneThreadPerLogicalCpu) {
  EXPECT_GE(pool::thread_count(), 1u);
  // hardware_concurrency may return 0, hence the floor of 1.
  EXPECT_LE(pool::thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace vemo
