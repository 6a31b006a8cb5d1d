/*
 * Counts requests and times them on many threads, then renders the totals as text when asked. A
 * request enters through RequestMetrics::Observe, which finds its route's record, bumps the
 * counter for its status and files its duration in that route's histogram. These updates are
 * relaxed atomic adds into the calling thread's shard, so no lock is taken. Write goes the other
 * way: it sums the shards of one counter or histogram at a time and passes the results to
 * TextWriter, which appends to a single string. The route list is built in the constructor and not
 * changed by later calls, which is why lookups need no synchronisation.
 */
#include "Platform/Metrics.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>

namespace Platform::Metrics {

namespace {

// Must stay in ascending order: Observe takes the first bound that is not exceeded, and Read
// accumulates from left to right.
constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                   0.025,  0.05,  0.1,    0.25,  0.5,
                                                   1,      2.5,   5,      10};

std::atomic<std::size_t> nextShard{0};

// Label values stand between double quotes and need `quotes` set; help text is unquoted, so its
// quotes stay as they are.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out.push_back(c);
  }
}

std::string number(double v) {
  // std::to_chars would spell these "nan" and "inf", so they are written by hand.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // the shortest exact form
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

}  // namespace

std::size_t ThisShard() {
  // Numbers are handed out in order of first use and wrap: the 33rd thread gets 32 % 32 = 0 and
  // shares with the first.
  thread_local const std::size_t shard = nextShard.fetch_add(1) % kShards;
  return shard;
}

std::uint64_t Counter::Value() const {
  std::uint64_t sum = 0;
  for (const auto& c : cells_) sum += c.Value.load(std::memory_order_relaxed);
  return sum;
}

std::span<const double> LatencyBounds() {
  return kLatencyBounds;
}

Histogram::Histogram() : cells_(new Cell[kShards]) {
  static_assert(kLatencyBounds.size() + 1 == kBuckets);
  // Bounds are rounded to whole nanoseconds once, 0.0005 to 500000, so that Observe compares
  // integers only.
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i)
    boundsNanos_[i] = static_cast<std::int64_t>(std::llround(kLatencyBounds[i] * 1e9));
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned, it would add a huge value to the sum.
  const std::int64_t ns = std::max<std::int64_t>(0, d.count());
  // Bounds are inclusive: exactly 1 ms stops at index 1, one nanosecond more goes to index 2, and
  // anything above 10 s ends at index 14, the +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < boundsNanos_.size() && ns > boundsNanos_[bucket]) ++bucket;
  Cell& cell = cells_[ThisShard()];
  cell.Buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  cell.SumNanos.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Reading Histogram::Read() const {
  Reading r;
  r.Cumulative.assign(kBuckets, 0);
  std::uint64_t sumNanos = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    for (std::size_t b = 0; b < kBuckets; ++b)
      r.Cumulative[b] += cells_[s].Buckets[b].load(std::memory_order_relaxed);
    sumNanos += cells_[s].SumNanos.load(std::memory_order_relaxed);
  }
  // Turns per-bucket counts into running totals: 2, 0, 3 becomes 2, 2, 5.
  for (std::size_t b = 1; b < kBuckets; ++b) r.Cumulative[b] += r.Cumulative[b - 1];
  // Taken from the buckets rather than counted separately, so it equals the +Inf bucket even while
  // other threads observe. The sum is read on its own and may be slightly out of step.
  r.Count = r.Cumulative.back();
  r.SumSeconds = static_cast<double>(sumNanos) / 1e9;
  return r;
}

// --- Text format -----------------------------------------------------------

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

// Leaves the line open after a space; the caller must append the value and a newline. Without any
// label the braces are omitted.
void TextWriter::series(std::string_view name, Labels labels,
                        std::pair<std::string_view, std::string_view> extra) {
  out_ += name;
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    out_.push_back(first ? '{' : ',');
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_.push_back('"');
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extra.first.empty()) label(extra.first, extra.second);
  if (!first) out_.push_back('}');
  out_.push_back(' ');
}

void TextWriter::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  series(name, labels);
  out_ += std::to_string(value);
  out_.push_back('\n');
}

void TextWriter::Sample(std::string_view name, Labels labels, double value) {
  series(name, labels);
  out_ += number(value);
  out_.push_back('\n');
}

void TextWriter::Samples(std::string_view name, Labels labels, const Histogram::Reading& reading) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < reading.Cumulative.size(); ++i) {
    // Cumulative has one entry more than there are bounds, and that last one is +Inf.
    const std::string le = i < kLatencyBounds.size() ? number(kLatencyBounds[i]) : "+Inf";
    series(bucket, labels, {"le", le});
    out_ += std::to_string(reading.Cumulative[i]);
    out_.push_back('\n');
  }
  Sample(std::string(name) + "_sum", labels, reading.SumSeconds);
  Sample(std::string(name) + "_count", labels, reading.Count);
}

// --- Requests --------------------------------------------------------------

namespace {
constexpr int kFirstStatus = 100, kLastStatus = 599;
constexpr std::string_view kNoRoute = "none";
}  // namespace

struct RequestMetrics::Route {
  explicit Route(std::string t) : Template(std::move(t)) {}
  ~Route() {
    for (auto& slot : ByStatus) delete slot.load();
  }
  // Made on the status's first request, never replaced.
  Counter& status(int code) {
    // `code` must lie within 100 to 599, which Observe ensures by clamping; 404 uses slot 304.
    auto& slot = ByStatus[static_cast<std::size_t>(code - kFirstStatus)];
    Counter* c = slot.load(std::memory_order_acquire);
    if (c != nullptr) return *c;
    auto made = std::make_unique<Counter>();
    // On failure the exchange loads the winner's pointer into `c`, and `made` frees the unused
    // counter. Release ordering lets readers that acquire the pointer see a constructed Counter.
    if (slot.compare_exchange_strong(c, made.get(), std::memory_order_acq_rel))
      return *made.release();
    return *c;  // another thread made it first
  }

  const std::string Template;
  Histogram Latency;
  std::array<std::atomic<Counter*>, kLastStatus - kFirstStatus + 1> ByStatus{};
};

RequestMetrics::RequestMetrics(const std::vector<std::string>& routes) {
  std::vector<std::string> sorted = routes;
  std::sort(sorted.begin(), sorted.end());
  // Duplicates would produce the same series twice in the output.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (auto& t : sorted) routes_.push_back(std::make_unique<Route>(std::move(t)));
  routes_.push_back(std::make_unique<Route>(std::string(kNoRoute)));
}

// Defaulted here because destroying the unique_ptrs needs the complete Route.
RequestMetrics::~RequestMetrics() = default;

RequestMetrics::Route& RequestMetrics::find(std::string_view route) {
  auto end = routes_.end() - 1;  // "none" is last, outside the order
  auto it = std::lower_bound(routes_.begin(), end, route,
                             [](const auto& r, std::string_view t) { return r->Template < t; });
  return it != end && (*it)->Template == route ? **it : *routes_.back();
}

void RequestMetrics::Observe(std::string_view route, int status, std::chrono::nanoseconds took) {
  Route& r = find(route);
  // Out-of-range codes are counted at the nearest end: 0 as 100, 700 as 599.
  r.status(std::clamp(status, kFirstStatus, kLastStatus)).Add();
  r.Latency.Observe(took);
}

void RequestMetrics::Write(TextWriter& out) const {
  out.Family("quorvel_http_requests_total", "counter",
             "Requests answered, by route template and status.");
  for (const auto& r : routes_) {
    for (int code = kFirstStatus; code <= kLastStatus; ++code) {
      const Counter* c = r->ByStatus[static_cast<std::size_t>(code - kFirstStatus)].load(
          std::memory_order_acquire);
      // Statuses not yet seen for a route give no line, whereas the histograms below are written
      // for every route, even with all zeros.
      if (c == nullptr) continue;
      out.Sample("quorvel_http_requests_total",
                 {{"route", r->Template}, {"status", std::to_string(code)}}, c->Value());
    }
  }
  out.Family("quorvel_http_request_duration_seconds", "histogram",
             "Time from a request's last byte to its reply being ready, by route template.");
  for (const auto& r : routes_)
    out.Samples("quorvel_http_request_duration_seconds", {{"route", r->Template}},
                r->Latency.Read());
}

}  // namespace Platform::Metrics
