// The ratio every benchmark here reports: its operation and its baseline run
// in alternating blocks, and the median of the per-block time ratios
// (ours / baseline) damps the drift of a shared machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora::bench {

template <class A, class B>
double interleaved_ratio(A&& ours, B&& baseline, int blocks, int per_block) {
  auto block = [per_block](auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_block; ++i) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
