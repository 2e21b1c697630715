// The ratio every benchmark here reports: its operation and its baseline run
// in alternating blocks, and the median of the per-block time ratios
// (ours / baseline) damps the drift of a shared machine.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora::bench {

// Seconds of `Clock`: steady time by default; ThreadCpuClock for work that
// runs on the calling thread alone, so time the thread spent preempted on a
// busy machine counts for neither side.
struct ThreadCpuClock {
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};
struct SteadyClock {
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

template <class Clock = SteadyClock, class A, class B>
double interleaved_ratio(A&& ours, B&& baseline, int blocks, int per_block) {
  auto block = [per_block](auto& fn) {
    const double start = Clock::now();
    for (int i = 0; i < per_block; ++i) fn();
    return Clock::now() - start;
  };
  std::vector<double> ratios;
  for (int b = 0; b < blocks; ++b) {
    const double o = block(ours);
    ratios.push_back(o / block(baseline));
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

}  // namespace velmora::bench
