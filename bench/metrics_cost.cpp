// Nanoseconds that the metrics add to one request of the check route, on
// one thread, as the server pays them: the reply's count and latency by
// route, and its database round trip's statement count and latency. Prints
// a bare number (the median of a few runs) for bench/metrics.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Metrics.hpp"
#include "Platform/Pg/Stats.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> routes = {
      "/api/v1/signup", "/api/v1/login", "/api/v1/logout", "/api/v1/auth/check",
      "/api/v1/auth/change_password", "/api/v1/auth/users", "/api/v1/auth/friend_requests",
      "/api/v1/auth/conversations", "/api/v1/auth/message", "/api/v1/auth/messages/{associationKey}",
      "/files/"};
  Platform::Metrics::RequestMetrics requests(routes);
  auto& db = Platform::Pg::GlobalStats();
  constexpr int kRequests = 2'000'000;
  std::vector<double> perRequest;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // What each request does: one route's counter and histogram, then its
      // one round trip's (durations vary so that the bucket search does).
      const auto took = std::chrono::nanoseconds(20'000 + (i & 1023) * 50);
      requests.Observe("/api/v1/auth/check", 200, took);
      db.Statements.Add(1);
      db.RoundTrips.Observe(took / 2);
    }
    perRequest.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                         kRequests);
  }
  std::sort(perRequest.begin(), perRequest.end());
  std::printf("%.1f\n", perRequest[perRequest.size() / 2]);
  return 0;
}
