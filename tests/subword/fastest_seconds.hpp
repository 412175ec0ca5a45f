#pragma once

#include <time.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace vemo::subword {

// The least processor time of this thread over a few runs of each of two jobs, taken in turn:
// time the thread waits for the processor does not count, so other work on the machine moves
// the ratio of the two little.
inline std::pair<double, double> fastest_seconds(const std::function<void()>& first,
                                                 const std::function<void()>& second) {
  auto seconds = [](const std::function<void()>& run) {
    timespec start{}, stop{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    run();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stop);
    return static_cast<double>(stop.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(stop.tv_nsec - start.tv_nsec);
  };
  std::pair<double, double> best{1e30, 1e30};
  for (int i = 0; i < 5; ++i) {
    best.first = std::min(best.first, seconds(first));
    best.second = std::min(best.second, seconds(second));
  }
  return best;
}

}  // namespace vemo::subword
