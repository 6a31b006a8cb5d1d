/*
 * Fills the figures from three independent kernel sources, each checked on its own, so a failure
 * of one leaves the others intact.
 */
#include "Platform/ProcessStats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace Platform {

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    stats.CpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    // The kernel counts in pages here: 1000 resident pages of 4096 bytes give 4096000.
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2)
      stats.ResidentBytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // Listing 13 descriptors means 12 were open before; the zero test keeps the unsigned count
    // from wrapping.
    stats.OpenFiles = count > 0 ? count - 1 : 0;  // less the listing's own
  }
  return stats;
}

}  // namespace Platform
