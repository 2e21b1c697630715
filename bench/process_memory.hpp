// This process's resident memory as the kernel counts it, for the benchmarks
// that report memory.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace velmora::bench {

// kB of a /proc/self/status line such as "VmHWM:"; -1 when missing.
inline long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Restarts the peak resident size (VmHWM) from the current one.
inline void reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

}  // namespace velmora::bench
