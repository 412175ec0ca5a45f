/*
 * Tests the per-thread load profile: add_hadamard_ms counts only while profile_enabled() is true,
 * the bind and upload setters always store, and each thread starts with its own flag and counters.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vemo/inference/profile.hpp"

namespace vemo {
namespace {

TEST(LoadProfile, HadamardTimeCountsOnlyWhileProfilingOtherSettersAlways) {
  // A fresh thread starts with the flag off and zeroed counters, whatever earlier tests set.
  std::thread([] {
    EXPECT_FALSE(profile_enabled());
    add_hadamard_ms(5);
    set_bind_ms(2);
    set_upload_ms(3);
    EXPECT_EQ(profile_snapshot().hadamard_ms, 0);
    EXPECT_EQ(profile_snapshot().bind_ms, 2);
    EXPECT_EQ(profile_snapshot().upload_ms, 3);

    profile_enabled() = true;
    add_hadamard_ms(5);
    add_hadamard_ms(1.5);
    set_bind_ms(4);
    EXPECT_EQ(profile_snapshot().hadamard_ms, 6.5);
    EXPECT_EQ(profile_snapshot().bind_ms, 4);
  }).join();
}

TEST(LoadProfile, EachThreadHasItsOwnCounters) {
  profile_enabled() = true;
  profile_state() = {};
  add_hadamard_ms(1);
  std::thread([] {
    EXPECT_FALSE(profile_enabled());
    EXPECT_EQ(profile_snapshot().hadamard_ms, 0);
  }).join();
  EXPECT_EQ(profile_snapshot().hadamard_ms, 1);
  profile_enabled() = false;
  // Resets this thread's flag and counters so later tests start clean.
  profile_state() = {};
}

TEST(ElapsedMs, MeasuresMilliseconds) {
  // Backdating the start by 1500 ms avoids sleeping; the upper bound only rejects absurd values.
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  const double ms = elapsed_ms(start);
  EXPECT_GE(ms, 1500.0);
  EXPECT_LT(ms, 60000.0);
}

}  // namespace
}  // namespace vemo
