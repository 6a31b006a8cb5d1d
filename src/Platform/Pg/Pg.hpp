// A thin layer over libpq: owned results and connections, a connection pool
// safe for concurrent use, bound parameters only, statements prepared once
// per connection, and the statement log of failed and slow statements.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Pg/ConnectParams.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Platform::Pg {

// One bound parameter in text form; nullopt is NULL. Secret values are
// masked in the statement log.
struct Param {
  std::optional<std::string> Text;
  bool Secret = false;
};
using Params = std::vector<Param>;

enum class Format { Text = 0, Binary = 1 };

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}

  int Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  int Columns() const { return r_ ? PQnfields(r_.get()) : 0; }
  // Column index by name, -1 when absent.
  int Column(const char* name) const { return r_ ? PQfnumber(r_.get(), name) : -1; }
  bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string_view Bytes(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col),
            static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
  }
  const PGresult* raw() const { return r_.get(); }
  // Rows affected by a command, or returned by a query.
  std::int64_t Affected() const;

  // Decoders of binary-format values.
  Uuid GetUuid(int row, int col) const;
  Time GetTime(int row, int col) const;  // carries the process's local zone
  bool GetBool(int row, int col) const;
  std::int64_t GetInt(int row, int col) const;  // int2, int4 or int8

 private:
  std::unique_ptr<PGresult, ResultDeleter> r_;
};

// What runs one statement: a leased connection, or the pool's shared
// connections for reads.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one statement with bound parameters. Failures are the database's
  // own error text and get an error entry in the statement log; statements
  // slower than 200 ms get a slow entry.
  virtual std::pair<Result, Error> Exec(std::string_view sql, const Params& params, Format format,
                                        const std::source_location& where) = 0;
};

// One open connection with its cache of prepared statements.
class Connection final : public Executor {
 public:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  ~Connection() override { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::pair<Result, Error> Exec(
      std::string_view sql, const Params& params = {}, Format format = Format::Binary,
      const std::source_location& where = std::source_location::current()) override;

  // Runs several independent statements in one round trip (pipeline mode)
  // and returns the first error; the rest are not run after a failure when
  // they are in one transaction. Results are returned for every statement.
  struct Statement {
    std::string_view Sql;
    const Params* Arguments;
  };
  std::pair<std::vector<Result>, Error> Pipeline(
      const std::vector<Statement>& statements, Format format = Format::Binary,
      const std::source_location& where = std::source_location::current());

  bool Broken() const { return PQstatus(conn_) != CONNECTION_OK; }
  // Whether an idle connection can take the next statement. The database
  // may have ended it meanwhile (a restart, an administrator, a timeout):
  // then its farewell is waiting to be read. Nothing else arrives
  // unasked on an idle connection of ours, so anything waiting means it is
  // not to be used.
  bool StillOpen() const;
  PGconn* Raw() { return conn_; }

 private:
  // The prepared statement's name, preparing it first when new; null when
  // the statement should run unnamed (cache full, or it does not prepare).
  const std::string* preparedName(std::string_view sql);

  // Looked up by the statement's text as given, without a copy.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const {
      return std::hash<std::string_view>{}(sql);
    }
  };
  PGconn* conn_;
  std::unordered_map<std::string, std::string, SqlHash, std::equal_to<>> prepared_;
};

class Pool;

// A connection borrowed from the pool; returned when the lease ends, or
// discarded when it broke.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

class Multiplexer;

class Pool {
 public:
  // Opens the pool and makes one connection at once to check the
  // parameters. `shared` connections (0: one per two cores) run the reads of
  // Reads().
  static std::pair<std::unique_ptr<Pool>, Error> Open(ConnectParams params,
                                                      std::size_t maxOpen = 64,
                                                      std::size_t shared = 0);
  ~Pool();
  // A connection of one's own, for writes and transactions.
  std::pair<Lease, Error> Acquire();
  // Runs statements that only read: on connections shared by all callers
  // (see Multiplexer) while they are in use or 2 x `shared` reads run at
  // once, else on a leased connection.
  Executor& Reads();

 private:
  friend class Lease;
  Pool(ConnectParams params, std::size_t maxOpen, std::size_t shared);
  std::pair<std::unique_ptr<Connection>, Error> connect();
  void release(std::unique_ptr<Connection> conn);

  ConnectParams params_;
  std::size_t maxOpen_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  class ReadRoute;
  std::unique_ptr<ReadRoute> reads_;
};

// A transaction on one leased connection: BEGIN now, ROLLBACK unless
// Commit() succeeded.
class Transaction {
 public:
  static std::pair<std::optional<Transaction>, Error> Begin(
      Connection& conn, const std::source_location& where = std::source_location::current());
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(other.done_) {
    other.done_ = true;
  }
  ~Transaction();
  Error Commit(const std::source_location& where = std::source_location::current());

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool done_ = false;
};

// Text forms of values for parameters.
Param Text(std::string value, bool secret = false);
Param Null();
Param Id(const Uuid& id, bool secret = false);

// A new blocking connection made with `params`; never null. Check it with
// PQstatus.
PGconn* Connect(const ConnectParams& params);

// The database's error of a failed result or connection, in one line:
// "ERROR: message (SQLSTATE code)".
std::string ErrorText(const PGresult* result, PGconn* conn);

namespace detail {

// The outcome of one statement as Exec returns it: `failure` (empty on
// success) becomes the error, and the statement log gets its entry.
std::pair<Result, Error> Outcome(Result result, std::string failure, double elapsedMs,
                                 const std::source_location& where, std::string_view sql,
                                 const Params& params);
bool Succeeded(const PGresult* result);
inline constexpr std::size_t kMaxPrepared = 512;

}  // namespace detail

}  // namespace Platform::Pg
