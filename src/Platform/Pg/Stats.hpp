// What the database connections of this process did, for the metrics page:
// kept across every pool and loop, written on the loops, read anywhere.
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/Metrics.hpp"

namespace Platform::Pg {

struct Stats {
  // Statements whose segment the database answered to its end, and the
  // time from sending a segment to its last result.
  Metrics::Counter Statements;
  Metrics::Histogram RoundTrips;
  // Segments that ended in an error: the database's own, a lost or
  // unreachable connection, or the deadline.
  Metrics::Counter FailedSegments;
  // Connections now up, being made (pending), or down after a failure or
  // a loss, until the next attempt; one never needed yet counts nowhere.
  std::atomic<std::int64_t> Up{0}, Connecting{0}, Down{0};
  // Connections lost while up, and attempts to connect that failed.
  Metrics::Counter Broken;
  Metrics::Counter ConnectFailures;
  // Notices of level WARNING the database sent: each is also a line of its
  // own log, so none should come from the server's statements.
  Metrics::Counter Warnings;
};

Stats& GlobalStats();

}  // namespace Platform::Pg
