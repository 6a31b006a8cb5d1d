// Counters and histograms written from many threads at once, and the text
// format they are read out in.
#include "Platform/Metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Platform::Metrics::Counter;
using Platform::Metrics::Histogram;
using Platform::Metrics::RequestMetrics;
using Platform::Metrics::TextWriter;

// With more threads than shards, at least two threads must share one, so an update that is not
// atomic within a shard could lose counts here.
TEST(Metrics, CountsFromMoreThreadsThanShardsAddUpExactly) {
  Counter counter;
  Histogram histogram;
  constexpr int kThreads = Platform::Metrics::kShards + 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        histogram.Observe(1ms);
      }
    });
  // The joins come before the reads because the totals are exact only once every writer has
  // finished, and the threads hold references to these locals.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), std::uint64_t{kThreads} * kEach);
  auto reading = histogram.Read();
  EXPECT_EQ(reading.Count, std::uint64_t{kThreads} * kEach);
  // The sum is compared within a few units of rounding, far less than the 0.001 s that one lost
  // observation would take away.
  EXPECT_DOUBLE_EQ(reading.SumSeconds, kThreads * kEach * 0.001);
}

TEST(Metrics, ABucketHoldsDurationsUpToAndIncludingItsBound) {
  const auto bounds = Platform::Metrics::LatencyBounds();
  // The durations below are chosen around these two bounds, so the test stops here if the bounds
  // change.
  ASSERT_EQ(bounds[0], 0.0005);
  ASSERT_EQ(bounds[1], 0.001);
  Histogram h;
  for (std::chrono::nanoseconds d : {0ns, 500000ns, 500001ns, 1000000ns}) h.Observe(d);
  h.Observe(1h);
  h.Observe(-5ms);
  auto r = h.Read();
  // The extra last entry takes what exceeds every bound. Entries are running totals: three in the
  // first, two more make 5, and the hour makes 6 only in the last.
  ASSERT_EQ(r.Cumulative.size(), bounds.size() + 1);
  EXPECT_EQ(r.Cumulative[0], 3u);  // 0, exactly 0.5 ms, and a negative one as 0
  EXPECT_EQ(r.Cumulative[1], 5u);  // just past 0.5 ms, exactly 1 ms
  EXPECT_EQ(r.Cumulative[bounds.size() - 1], 5u);  // an hour passes every bound
  EXPECT_EQ(r.Cumulative.back(), 6u);
  EXPECT_EQ(r.Count, 6u);
}

TEST(Metrics, TheTextFormatEscapesLabelValuesAndHelp) {
  TextWriter out;
  out.Family("x_total", "counter", "Back\\slash and\nnewline.");
  // Label values escape the double quote as well as the backslash and newline, while help text
  // escapes just the latter two.
  out.Sample("x_total", {{"route", "/a\"b\\c\nd"}}, std::uint64_t{7});
  out.Sample("x_total", {}, 0.25);
  EXPECT_EQ(out.Take(),
            "# HELP x_total Back\\\\slash and\\nnewline.\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"/a\\\"b\\\\c\\nd\"} 7\n"
            "x_total 0.25\n");
}

TEST(Metrics, RequestsOfUnknownRoutesCountAsNoneAndOddStatusesStayInRange) {
  RequestMetrics requests({"/b", "/a", "/b"});
  // The 2 ms request falls within the 0.0025 bound and the 3 ms one does not, so that bucket reads
  // 1, +Inf reads 2 and the sum is 0.005.
  requests.Observe("/a", 200, 2ms);
  requests.Observe("/a", 200, 3ms);
  requests.Observe("/b", 404, 1ms);
  // An empty route and an unlisted one share the label "none", and their statuses keep them apart
  // as two series.
  requests.Observe("", 404, 0ns);
  requests.Observe("/unknown", 1000, 0ns);  // counted as 599
  TextWriter out;
  requests.Write(out);
  const std::string page = out.Take();
  for (const char* line : {
           "quorvel_http_requests_total{route=\"/a\",status=\"200\"} 2\n",
           "quorvel_http_requests_total{route=\"/b\",status=\"404\"} 1\n",
           "quorvel_http_requests_total{route=\"none\",status=\"404\"} 1\n",
           "quorvel_http_requests_total{route=\"none\",status=\"599\"} 1\n",
           "quorvel_http_request_duration_seconds_count{route=\"/a\"} 2\n",
           "quorvel_http_request_duration_seconds_sum{route=\"/a\"} 0.005\n",
           "quorvel_http_request_duration_seconds_bucket{route=\"/a\",le=\"0.0025\"} 1\n",
           "quorvel_http_request_duration_seconds_bucket{route=\"/a\",le=\"+Inf\"} 2\n",
       })
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  // A route given twice is one series; statuses never seen are not written.
  EXPECT_EQ(page.find("quorvel_http_request_duration_seconds_count{route=\"/b\"} 1\n"),
            page.rfind("quorvel_http_request_duration_seconds_count{route=\"/b\"} 1\n"));
  EXPECT_EQ(page.find("status=\"500\""), std::string::npos);
}

}  // namespace
