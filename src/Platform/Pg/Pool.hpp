// The process-wide pool of pipelined connections (Pool.cpp), what it is
// opened with (PoolOptions) and what each of its connections is made from
// (Pool::Config).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Pg/ConnectParams.hpp"
#include "Platform/Pg/Pg.hpp"

namespace Platform::Pg {

struct PoolOptions {
  // Connections each event loop opens to the database, when it needs them:
  // the first carries the reads, the others the writes.
  std::size_t ConnectionsPerLoop = 5;
  // A statement running longer fails (the database cancels it); a segment
  // whose results do not arrive within this and a margin, or within
  // Health.AnswerTimeout if that ends first, fails with every other segment
  // on its connection, which is closed and made again. A segment waiting
  // for its connection to be made fails by the same deadline.
  std::chrono::milliseconds StatementTimeout{30000};
  std::chrono::milliseconds ConnectTimeout{10000};
  Liveness Health{};
};

// The process-wide database handle. Each event loop (Platform/Loop) owns
// its own few connections in pipeline mode, driven by the loop: a store
// operation's segment goes into one of them and its coroutine suspends until
// the results are in, so statements of every request on a loop share its
// connections without any thread waiting. Called outside a coroutine, an
// operation runs on the calling thread's private loop and returns when done.
class Pool final : public Executor {
 public:
  // Opens the pool and makes one connection now to check the parameters.
  [[nodiscard]] static std::pair<std::unique_ptr<Pool>, Error> Open(ConnectParams params,
                                                                    PoolOptions options = {});
  // Closes the connections of the calling thread's private loop; the
  // serving loops close theirs when they end.
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] std::pair<Result, Error> Exec(
      std::string_view sql, const Params& params = {}, Format format = Format::Binary,
      Access access = Access::Writes,
      const std::source_location& where = std::source_location::current()) override;
  [[nodiscard]] std::pair<std::vector<Result>, Error> Pipeline(
      const std::vector<Statement>& statements, Format format = Format::Binary,
      Access access = Access::Writes,
      const std::source_location& where = std::source_location::current()) override;

  // From any thread, cheaply: every event loop holding connections of the
  // pool has one up. A loop takes its connections when it first runs a
  // statement; one that lost them all counts as not ready until one is back
  // (they are made again in the background, at once and then backing off).
  // The private loops of RunHere (start-up, a thread's own calls) do not
  // count: nothing runs them between calls.
  bool Ready() const;
  // On an event loop: makes this loop's connections of the pool now, in
  // the background, rather than at its first statement, so that Ready
  // counts the loop from the start.
  void Warm() const;

  struct Config;  // what every connection of the pool is made from

 private:
  explicit Pool(std::shared_ptr<const Config> config);
  std::shared_ptr<const Config> config_;
};

struct Pool::Config {
  ConnectParams Params;
  PoolOptions Options;
  std::uint64_t Id = 0;  // tells the pools' connection sets apart
  // Loops holding connections of the pool none of which is up.
  mutable std::atomic<std::int64_t> LoopsDown{0};
};

}  // namespace Platform::Pg
