// Counters and latency histograms cheap enough for every request, and the
// Prometheus text format they are read out in.
//
// Writers on any thread pay one uncontended atomic add per update: each
// thread adds into a shard of its own (threads past kShards share one, which
// stays correct, only slower), and a reader sums the shards. A reading is
// not a snapshot across shards, only monotone for each series, which is
// what a scraper needs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::Metrics {

inline constexpr std::size_t kShards = 32;

// The calling thread's shard, fixed for the thread's life.
std::size_t ThisShard();

// A count that only grows.
class Counter {
 public:
  void Add(std::uint64_t n = 1) {
    cells_[ThisShard()].Value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> Value{0};
  };
  std::array<Cell, kShards> cells_{};
};

// Upper bounds in seconds of the latency buckets every histogram here uses:
// from half a millisecond (a cached read) to ten seconds (a queue of
// password hashes).
std::span<const double> LatencyBounds();

// Durations counted into the buckets of LatencyBounds, with their sum.
class Histogram {
 public:
  Histogram();
  void Observe(std::chrono::nanoseconds d);

  struct Reading {
    std::vector<std::uint64_t> Cumulative;  // per bound, then +Inf
    double SumSeconds = 0;
    std::uint64_t Count = 0;
  };
  Reading Read() const;

 private:
  static constexpr std::size_t kBuckets = 15;  // the bounds and +Inf
  struct alignas(64) Cell {
    std::array<std::atomic<std::uint64_t>, kBuckets> Buckets{};
    std::atomic<std::uint64_t> SumNanos{0};
  };
  std::array<std::int64_t, kBuckets - 1> boundsNanos_{};
  std::unique_ptr<Cell[]> cells_;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes the text exposition format (version 0.0.4): each family's HELP and
// TYPE once, then its samples.
class TextWriter {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // `name`_bucket (with "le"), `name`_sum and `name`_count.
  void Samples(std::string_view name, Labels labels, const Histogram::Reading& reading);

  std::string Take() { return std::move(out_); }

 private:
  void series(std::string_view name, Labels labels,
              std::pair<std::string_view, std::string_view> extra = {});
  std::string out_;
};

// Requests by route template and status, and their latency by route. The
// routes are fixed when it is made; a request that matched none counts
// under the route "none".
class RequestMetrics {
 public:
  explicit RequestMetrics(const std::vector<std::string>& routes);
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // From any thread. `route` is one of the templates given, or empty.
  void Observe(std::string_view route, int status, std::chrono::nanoseconds took);
  // quorvel_http_requests_total and quorvel_http_request_duration_seconds.
  void Write(TextWriter& out) const;

 private:
  struct Route;
  Route& find(std::string_view route);
  std::vector<std::unique_ptr<Route>> routes_;  // sorted by template, "none" last
};

}  // namespace Platform::Metrics
