#include "Platform/Pg/Pg.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Platform/Pg/Multiplexer.hpp"
#include "Platform/Pg/StatementLog.hpp"

namespace Platform::Pg {

namespace {

using detail::kMaxPrepared;
// Microseconds from 1970-01-01 to 2000-01-01, the database's epoch.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000;

std::uint64_t readBigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct ParamArrays {
  std::vector<const char*> values;
  explicit ParamArrays(const Params& params) {
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.Text ? p.Text->c_str() : nullptr);
  }
};

}  // namespace

namespace detail {

bool Succeeded(const PGresult* r) {
  auto s = PQresultStatus(r);
  return r != nullptr && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
}

std::pair<Result, Error> Outcome(Result result, std::string failure, double elapsedMs,
                                 const std::source_location& where, std::string_view sql,
                                 const Params& params) {
  if (!failure.empty()) {
    StatementLog::Error(where, failure, elapsedMs, -1, sql, params);
    return {std::move(result), Error(Error::Code::Database, std::move(failure))};
  }
  if (elapsedMs > StatementLog::kSlowThresholdMs)
    StatementLog::Slow(where, elapsedMs, result.Affected(), sql, params);
  return {std::move(result), Error{}};
}

}  // namespace detail

PGconn* Connect(const ConnectParams& params) {
  std::vector<const char*> keywords, values;
  for (const auto& [keyword, value] : params.Values) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/0);
}

std::string ErrorText(const PGresult* result, PGconn* conn) {
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr) {
      const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
      const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      std::string text = severity ? severity : "ERROR";
      text += ": ";
      text += primary;
      if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
      return text;
    }
    std::string message = trimmed(PQresultErrorMessage(result));
    if (!message.empty()) return message;
  }
  std::string message = conn ? trimmed(PQerrorMessage(conn)) : std::string();
  return message.empty() ? "database connection failed" : message;
}

std::int64_t Result::Affected() const {
  if (!r_) return 0;
  if (PQresultStatus(r_.get()) == PGRES_TUPLES_OK) return Rows();
  const char* n = PQcmdTuples(r_.get());
  return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

Uuid Result::GetUuid(int row, int col) const {
  Uuid id;
  auto b = Bytes(row, col);
  if (b.size() == 16) std::memcpy(id.Bytes.data(), b.data(), 16);
  return id;
}

Time Result::GetTime(int row, int col) const {
  auto b = Bytes(row, col);
  if (b.size() != 8) return Time();
  auto raw = static_cast<std::int64_t>(readBigEndian(b));
  // 'infinity' and '-infinity' are stored as the extreme values; keep them
  // far out rather than overflowing.
  constexpr std::int64_t limit = INT64_MAX - kPgEpochMicros;
  if (raw > limit) raw = limit;
  return Time::FromUnixMicros(raw + kPgEpochMicros);
}

bool Result::GetBool(int row, int col) const {
  auto b = Bytes(row, col);
  return !b.empty() && b[0] != 0;
}

std::int64_t Result::GetInt(int row, int col) const {
  auto b = Bytes(row, col);
  std::uint64_t v = readBigEndian(b);
  switch (b.size()) {
    case 2: return static_cast<std::int16_t>(v);
    case 4: return static_cast<std::int32_t>(v);
    default: return static_cast<std::int64_t>(v);
  }
}

const std::string* Connection::preparedName(std::string_view sql) {
  auto it = prepared_.find(sql);
  if (it != prepared_.end()) return &it->second;
  if (prepared_.size() >= kMaxPrepared || Broken()) return nullptr;
  std::string key(sql);
  std::string name = "q" + std::to_string(prepared_.size() + 1);
  Result prep(PQprepare(conn_, name.c_str(), key.c_str(), 0, nullptr));
  // A statement that does not prepare (bad SQL) runs unnamed, so that its
  // execution reports the error with the parameters in the log entry.
  if (PQresultStatus(prep.raw()) != PGRES_COMMAND_OK) return nullptr;
  return &prepared_.emplace(std::move(key), std::move(name)).first->second;
}

std::pair<Result, Error> Connection::Exec(std::string_view sql, const Params& params, Format format,
                                          const std::source_location& where) {
  auto start = std::chrono::steady_clock::now();
  ParamArrays arrays(params);
  PGresult* raw = nullptr;
  if (const std::string* name = preparedName(sql)) {
    raw = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                         arrays.values.data(), nullptr, nullptr, static_cast<int>(format));
  } else {
    std::string text(sql);
    raw = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                       arrays.values.data(), nullptr, nullptr, static_cast<int>(format));
  }
  std::string failure = detail::Succeeded(raw) ? std::string() : ErrorText(raw, conn_);
  return detail::Outcome(Result(raw), std::move(failure), millisSince(start), where, sql, params);
}

std::pair<std::vector<Result>, Error> Connection::Pipeline(const std::vector<Statement>& statements,
                                                           Format format,
                                                           const std::source_location& where) {
  std::vector<Result> results;
  if (statements.size() == 1) {
    auto [r, err] = Exec(statements[0].Sql, *statements[0].Arguments, format, where);
    results.push_back(std::move(r));
    return {std::move(results), std::move(err)};
  }
  // Prepare what is new first, so the pipeline only executes.
  std::vector<const std::string*> names;
  for (const auto& s : statements) names.push_back(preparedName(s.Sql));
  auto start = std::chrono::steady_clock::now();
  if (PQenterPipelineMode(conn_) != 1) {
    std::string text = ErrorText(nullptr, conn_);
    return {std::move(results), Error(Error::Code::Database, text)};
  }
  bool sent = true;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    ParamArrays arrays(*statements[i].Arguments);
    int n = static_cast<int>(statements[i].Arguments->size());
    if (names[i] != nullptr) {
      sent = PQsendQueryPrepared(conn_, names[i]->c_str(), n, arrays.values.data(), nullptr,
                                 nullptr, static_cast<int>(format)) == 1;
    } else {
      std::string sql(statements[i].Sql);
      sent = PQsendQueryParams(conn_, sql.c_str(), n, nullptr, arrays.values.data(), nullptr,
                               nullptr, static_cast<int>(format)) == 1;
    }
  }
  if (sent) sent = PQpipelineSync(conn_) == 1;
  Error first;
  std::size_t failedAt = statements.size();
  if (!sent) {
    first = Error(Error::Code::Database, ErrorText(nullptr, conn_));
  } else {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) break;
      while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);  // the NULL after each
      Result owned(r);
      auto status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && first.ok()) {
        first = Error(Error::Code::Database, ErrorText(r, conn_));
        failedAt = i;
      }
      results.push_back(std::move(owned));
    }
    // The sync marker.
    if (PGresult* sync = PQgetResult(conn_)) PQclear(sync);
  }
  PQexitPipelineMode(conn_);
  double elapsed = millisSince(start);
  if (!first.ok()) {
    const auto& s = statements[failedAt < statements.size() ? failedAt : 0];
    StatementLog::Error(where, first.message(), elapsed, -1, s.Sql, *s.Arguments);
  } else if (elapsed > StatementLog::kSlowThresholdMs) {
    StatementLog::Slow(where, elapsed, -1, statements.back().Sql, *statements.back().Arguments);
  }
  return {std::move(results), std::move(first)};
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->release(std::move(conn_));
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

// Reads run on a leased connection of their own, which answers soonest,
// unless the shared connections are in use already or as many reads run at
// once as twice their number: the multiplexer costs the database far less
// per statement, but its connections must wake when idle. So a small burst
// of reads (the session lookups between the commits of a busy write path)
// keeps to connections of its own, while a steady heavy read load stays on
// the shared ones.
class Pool::ReadRoute final : public Executor {
 public:
  ReadRoute(Pool& pool, std::size_t shared)
      : pool_(pool), shared_(pool.params_, shared), threshold_(2 * shared) {}

  std::pair<Result, Error> Exec(std::string_view sql, const Params& params, Format format,
                                const std::source_location& where) override {
    struct Count {
      std::atomic<std::size_t>& n;
      std::size_t before = n.fetch_add(1, std::memory_order_relaxed);
      ~Count() { n.fetch_sub(1, std::memory_order_relaxed); }
    } count{active_};
    if (count.before >= threshold_ || shared_.Busy())
      return shared_.Exec(sql, params, format, where);
    auto [lease, err] = pool_.Acquire();
    if (err) return {Result(), err};
    return lease->Exec(sql, params, format, where);
  }

 private:
  Pool& pool_;
  Multiplexer shared_;
  std::size_t threshold_;
  std::atomic<std::size_t> active_{0};
};

Pool::Pool(ConnectParams params, std::size_t maxOpen, std::size_t shared)
    : params_(std::move(params)), maxOpen_(maxOpen) {
  if (shared == 0) shared = std::max(1u, std::thread::hardware_concurrency() / 2);
  reads_ = std::make_unique<ReadRoute>(*this, shared);
}

Pool::~Pool() = default;

Executor& Pool::Reads() {
  return *reads_;
}

std::pair<std::unique_ptr<Pool>, Error> Pool::Open(ConnectParams params, std::size_t maxOpen,
                                                   std::size_t shared) {
  std::unique_ptr<Pool> pool(new Pool(std::move(params), maxOpen, shared));
  auto [conn, err] = pool->connect();
  if (err) return {nullptr, err};
  pool->open_ = 1;
  pool->idle_.push_back(std::move(conn));
  return {std::move(pool), Error{}};
}

std::pair<std::unique_ptr<Connection>, Error> Pool::connect() {
  PGconn* raw = Connect(params_);
  auto conn = std::make_unique<Connection>(raw);
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK)
    return {nullptr, Error(Error::Code::Database, ErrorText(nullptr, raw))};
  return {std::move(conn), Error{}};
}

bool Connection::StillOpen() const {
  if (Broken()) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

std::pair<Lease, Error> Pool::Acquire() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(mutex_);
      available_.wait(lock, [this] { return !idle_.empty() || open_ < maxOpen_; });
      if (idle_.empty()) {
        ++open_;
        break;
      }
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Looked at, and closed when lost, outside the lock.
    if (conn->StillOpen()) return {Lease(this, std::move(conn)), Error{}};
    conn.reset();
    std::lock_guard guard(mutex_);
    --open_;
    available_.notify_one();
  }
  auto [conn, err] = connect();
  if (err) {
    std::lock_guard guard(mutex_);
    --open_;
    available_.notify_one();
    return {Lease(), err};
  }
  return {Lease(this, std::move(conn)), Error{}};
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard guard(mutex_);
  // A connection left inside a transaction or pipeline, or broken, is not
  // reused.
  if (conn->Broken() || PQtransactionStatus(conn->Raw()) != PQTRANS_IDLE) {
    conn.reset();
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  available_.notify_one();
}

std::pair<std::optional<Transaction>, Error> Transaction::Begin(Connection& conn,
                                                                const std::source_location& where) {
  auto [r, err] = conn.Exec("BEGIN", {}, Format::Binary, where);
  if (err) return {std::nullopt, err};
  return {Transaction(conn), Error{}};
}

Transaction::~Transaction() {
  if (!done_) conn_->Exec("ROLLBACK");
}

Error Transaction::Commit(const std::source_location& where) {
  done_ = true;
  auto [r, err] = conn_->Exec("COMMIT", {}, Format::Binary, where);
  return err;
}

Param Text(std::string value, bool secret) {
  return {std::move(value), secret};
}
Param Null() {
  return {std::nullopt, false};
}
Param Id(const Uuid& id, bool secret) {
  return {id.String(), secret};
}

}  // namespace Platform::Pg
