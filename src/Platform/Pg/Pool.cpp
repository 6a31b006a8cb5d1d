#include "Platform/Pg/Pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <tuple>
#include <unordered_map>

#include "Platform/Loop.hpp"
#include "Platform/Pg/Connect.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Platform/Pg/Pipe.hpp"
#include "Platform/Pg/StatementLog.hpp"

namespace Platform::Pg {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> nextPoolId{1};

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The connections of one event loop, per pool, living and dying with the
// loop: the loop closes them when it is destroyed.
class LoopConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopConnections(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // A connection of `config`'s pool on this loop, made when first needed.
  // Reads share the first, where they batch best; a write's commit keeps
  // its connection busy until the database has flushed it, so writes go to
  // the least loaded of the others (the first too when it is the only one).
  Pipe& Pick(asio::io_context& loop, const std::shared_ptr<const Pool::Config>& config,
             bool writes) {
    auto& set = All(loop, config);
    if (!writes || set.size() == 1) return *set.front();
    Pipe* best = set[1].get();
    for (std::size_t i = 2; i < set.size(); ++i) {
      Pipe* p = set[i].get();
      // A connection that is up beats one that must be made first.
      if (p->Connected() != best->Connected()) {
        if (p->Connected()) best = p;
        continue;
      }
      if (p->Load() < best->Load()) best = p;
    }
    return *best;
  }

  // Every connection of `config`'s pool on this loop, made on first call.
  std::vector<std::shared_ptr<Pipe>>& All(asio::io_context& loop,
                                          const std::shared_ptr<const Pool::Config>& config) {
    auto& set = sets_[config->Id];
    if (set.empty()) {
      // A thread's private loop runs only while the thread calls the pool:
      // its connections could not be made again in between.
      auto link = std::make_shared<LoopLink>(*config, !Loop::OnPrivateLoop());
      if (link->Counted)  // down until one is up
        config->LoopsDown.fetch_add(1, std::memory_order_relaxed);
      std::size_t n = std::max<std::size_t>(1, config->Options.ConnectionsPerLoop);
      for (std::size_t i = 0; i < n; ++i) set.push_back(std::make_shared<Pipe>(loop, config, link));
    }
    return set;
  }

  void Drop(std::uint64_t pool) {
    auto it = sets_.find(pool);
    if (it == sets_.end()) return;
    close(it->second);
    sets_.erase(it);
  }

 private:
  void shutdown() override {
    for (auto& [pool, set] : sets_) close(set);
    sets_.clear();
  }

  // Closed, the loop's connections no longer count for the pool.
  static void close(std::vector<std::shared_ptr<Pipe>>& set) {
    if (set.empty()) return;
    for (auto& p : set) p->Close("database is closing");
    const LoopLink& link = set.front()->Link();
    if (link.Counted) link.Config.LoopsDown.fetch_sub(1, std::memory_order_relaxed);
  }

  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<Pipe>>> sets_;
};

// A segment carrying kCommit runs each of its transactions as a block of
// its own, BEGIN to COMMIT, where the last block's COMMIT follows a second
// sync point:
//   BEGIN; t1; COMMIT; BEGIN; t2; <sync> COMMIT; <sync>
// A failure skips the rest up to the first sync point; the COMMIT after it
// then ends the failed block (rolling it back), so that no failed block is
// left open for the next segments, while a COMMIT of the implicit
// transaction instead would make the database warn, in its log and to us,
// every time.
//
// A block ended by kCommitUnflushed commits without waiting for its flush:
//   BEGIN; t1; SET LOCAL synchronous_commit = off; COMMIT; BEGIN; t2; ...
// The last block's commit, when its transaction changed rows, waits until
// the database's log is flushed through it, and so through every commit
// before it. When it changed none (the database then waits for no flush)
// or failed, the segment is followed by a commit that does wait.
constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kNoFlushWait = "SET LOCAL synchronous_commit = off";
// A transaction of its own that writes to the log (a message that logical
// decoding passes on only to those asking for messages), so that its
// commit waits for the flush of everything before it.
constexpr std::string_view kFlush = "SELECT pg_logical_emit_message(true, 'quorvel-flush', '')";

bool endsTransaction(const Statement& s) {
  return s.Sql == kCommit || s.Sql == kCommitUnflushed;
}

struct Blocks {
  std::vector<Statement> Statements;
  std::vector<std::size_t> At;  // where each of the caller's statements went
  std::size_t LastBegins = 0;   // the first statement of the last block
  std::size_t Unflushed = 0;    // the first commit that waits for a later one's flush, if any
};

// Rows inserted, updated or deleted by a command: its transaction wrote to
// the log (the server's tables are all logged).
bool changedRows(const Result& r) {
  return r.raw() != nullptr && PQresultStatus(r.raw()) == PGRES_COMMAND_OK && r.Affected() > 0;
}

// The statement's own error: the database answered it.
bool failedItself(const Result& r) {
  return r.raw() != nullptr && PQresultStatus(r.raw()) == PGRES_FATAL_ERROR;
}

Blocks inBlocks(const std::vector<Statement>& statements) {
  static const Params kNone;
  Blocks b;
  b.Statements.reserve(statements.size() + 6);
  b.At.resize(statements.size());
  b.Statements.push_back({kBegin, &kNone});
  b.LastBegins = 1;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].Sql == kCommitUnflushed) {
      b.Statements.push_back({kNoFlushWait, &kNone});
      if (b.Unflushed == 0) b.Unflushed = b.Statements.size();
    }
    b.At[i] = b.Statements.size();
    b.Statements.push_back(endsTransaction(statements[i]) ? Statement{kCommit, &kNone}
                                                          : statements[i]);
    if (endsTransaction(statements[i])) {
      b.Statements.push_back({kBegin, &kNone});
      b.LastBegins = b.Statements.size();
    }
  }
  b.Statements.push_back({kCommit, &kNone});
  return b;
}

// Runs the statements as one segment on a connection of the current loop;
// only in a coroutine.
void runSegment(const std::shared_ptr<const Pool::Config>& config, Segment& segment,
                Access access) {
  asio::io_context& loop = *Loop::Current();
  Pipe& pipe =
      asio::use_service<LoopConnections>(loop).Pick(loop, config, access == Access::Writes);
  Loop::Suspend([&](Loop::Resume resume) {
    segment.Done.swap(resume);  // the move assignment of Boost 1.81 recurses
    pipe.Submit(segment);
  });
}

}  // namespace

Stats& GlobalStats() {
  static Stats* stats = new Stats;  // read by the metrics page until the process ends
  return *stats;
}

Pool::Pool(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

void Pool::Warm() const {
  auto* loop = Loop::Current();
  if (loop == nullptr) return;
  auto& connections = asio::use_service<LoopConnections>(*loop);
  for (auto& pipe : connections.All(*loop, config_)) pipe->Start();
}

bool Pool::Ready() const {
  return config_->LoopsDown.load(std::memory_order_relaxed) == 0;
}

Pool::~Pool() {
  if (!Loop::CanRunHere()) return;  // the thread's loop closed its connections as it ended
  // Only the private loop of this thread can be reached safely from here;
  // it holds the connections that start-up and direct callers made. The
  // serving loops close theirs when they end.
  Loop::RunHere([this] { asio::use_service<LoopConnections>(*Loop::Current()).Drop(config_->Id); });
}

std::pair<std::unique_ptr<Pool>, Error> Pool::Open(ConnectParams params, PoolOptions options) {
  auto config = std::make_shared<Config>();
  // The database cancels a statement past the time-out itself, failing
  // only that statement's segment; TCP finds a host gone or cut off, and
  // the answer deadline a database that hangs (Liveness).
  params.Values.emplace_back(
      "options", "-c statement_timeout=" + std::to_string(options.StatementTimeout.count()));
  detail::AddConnectOptions(params, options.ConnectTimeout, options.Health);
  config->Params = std::move(params);
  config->Options = options;
  config->Id = nextPoolId.fetch_add(1);
  std::unique_ptr<Pool> pool(new Pool(config));
  // The check is no statement of the system's: it is not logged.
  const Params none;
  std::vector<Statement> check{{"SELECT 1", &none}};
  Segment segment;
  segment.Statements = &check;
  Loop::RunHere([&] { runSegment(config, segment, Access::Reads); });
  if (!segment.Failure.empty()) return {nullptr, Error(kDatabaseError, std::move(segment.Failure))};
  return {std::move(pool), Error{}};
}

std::pair<Result, Error> Pool::Exec(std::string_view sql, const Params& params, Format format,
                                    Access access, const std::source_location& where) {
  std::vector<Statement> statements{{sql, &params}};
  Segment segment;
  segment.Statements = &statements;
  segment.ResultFormat = format;
  auto start = std::chrono::steady_clock::now();
  Loop::RunHere([&] { runSegment(config_, segment, access); });
  Result result = segment.Results.empty() ? Result() : std::move(segment.Results.front());
  return detail::Outcome(std::move(result), std::move(segment.Failure), millisSince(start), where,
                         sql, params);
}

std::pair<std::vector<Result>, Error> Pool::Pipeline(const std::vector<Statement>& statements,
                                                     Format format, Access access,
                                                     const std::source_location& where) {
  if (statements.empty()) return {std::vector<Result>{}, Error{}};
  Segment segment;
  segment.ResultFormat = format;
  const bool commits = std::any_of(statements.begin(), statements.end(), endsTransaction);
  Blocks blocks;
  if (commits) {
    blocks = inBlocks(statements);
    segment.SyncBefore = blocks.Statements.size() - 1;
  }
  segment.Statements = commits ? &blocks.Statements : &statements;
  auto start = std::chrono::steady_clock::now();
  Loop::RunHere([&] { runSegment(config_, segment, access); });
  double elapsed = millisSince(start);
  segment.Results.resize(segment.Statements->size());
  bool flush = false;  // what committed has yet to be flushed
  if (commits) {
    if (blocks.Unflushed != 0 && segment.Failure.empty()) {
      // The last commit waited for no flush when its transaction wrote
      // nothing to the log.
      flush = std::none_of(
          segment.Results.begin() + static_cast<std::ptrdiff_t>(blocks.LastBegins),
          segment.Results.begin() + static_cast<std::ptrdiff_t>(segment.SyncBefore), changedRows);
    } else if (blocks.Unflushed != 0) {
      // A statement failed after an unflushed commit; a failure of the
      // connection, or of the standby's confirmation, leaves nothing that
      // a flush now would add.
      flush =
          segment.FailedAt > blocks.Unflushed && failedItself(segment.Results[segment.FailedAt]);
    }
    std::vector<Result> results(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i)
      results[i] = std::move(segment.Results[blocks.At[i]]);
    segment.Results = std::move(results);
    // The statement of the caller's that failed, or the block it was in.
    std::size_t failed = 0;
    while (failed + 1 < blocks.At.size() && blocks.At[failed + 1] <= segment.FailedAt) ++failed;
    segment.FailedAt = failed;
  }
  // The caller hears of the outcome once every commit is flushed (a
  // failure of this flush is logged like any other).
  if (flush) std::ignore = Exec(kFlush, {}, Format::Text, Access::Writes, where);
  if (!segment.Failure.empty()) {
    const auto& s = statements[std::min(segment.FailedAt, statements.size() - 1)];
    StatementLog::Error(where, segment.Failure, elapsed, -1, s.Sql, *s.Arguments);
    return {std::move(segment.Results), Error(kDatabaseError, std::move(segment.Failure))};
  }
  if (elapsed > StatementLog::kSlowThresholdMs)
    StatementLog::Slow(where, elapsed, -1, statements.back().Sql, *statements.back().Arguments);
  return {std::move(segment.Results), Error{}};
}

}  // namespace Platform::Pg
