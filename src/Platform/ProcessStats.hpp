// What the kernel tells of this process, for the metrics page.
#pragma once

#include <cstdint>

namespace Platform {

struct ProcessStats {
  double CpuSeconds = 0;          // user and system time, every thread
  std::uint64_t ResidentBytes = 0;
  std::uint64_t OpenFiles = 0;    // descriptors open now
};

// Read now: CPU time from getrusage, the resident set from
// /proc/self/statm, descriptors by listing /proc/self/fd. A part that cannot
// be read stays 0.
ProcessStats ReadProcessStats();

}  // namespace Platform
