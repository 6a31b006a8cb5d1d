// A thin layer over libpq: owned results, bound parameters only, statements
// prepared once per connection, pipelined connections on the event loops,
// and the statement log of failed and slow statements.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Pg/ConnectParams.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Platform::Pg {

// The database's own error: the connection failed, or the server refused a
// statement (its message as the server gave it).
inline constexpr ErrorKind kDatabaseError{"database"};

// One bound parameter in text form; nullopt is NULL. Secret values are
// masked in the statement log.
struct Param {
  std::optional<std::string> Text;
  bool Secret = false;
};
using Params = std::vector<Param>;

enum class Format { Text = 0, Binary = 1 };

// What a segment does, as its caller knows: reads share one connection of
// the loop, where they batch best; writes go to the others, since a commit
// holds its connection until the database has flushed it.
enum class Access { Reads, Writes };

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}

  int Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  int Columns() const { return r_ ? PQnfields(r_.get()) : 0; }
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

// One statement of a segment.
struct Statement {
  std::string_view Sql;
  const Params* Arguments;
};

// Ends one transaction of a segment and begins the next (see Pipeline).
inline constexpr std::string_view kCommit = "COMMIT";
// Ends one transaction of a segment like kCommit without waiting for the
// database to flush it: the segment's last commit flushes it along (the
// database flushes its log in order), and a segment that fails after it
// has it flushed before it returns. Once the segment returns, it is as
// durable as after kCommit; the segment waits for one flush, not for one
// per transaction. Nothing else must read what it wrote before then.
inline constexpr std::string_view kCommitUnflushed = "COMMIT, flushed by the segment's last commit";

// What runs statements: the process-wide pool, through the connections of
// the calling thread's event loop.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one statement with bound parameters. Failures are the database's
  // own error text and get an error entry in the statement log; statements
  // slower than 200 ms get a slow entry.
  [[nodiscard]] virtual std::pair<Result, Error> Exec(
      std::string_view sql, const Params& params = {}, Format format = Format::Binary,
      Access access = Access::Writes,
      const std::source_location& where = std::source_location::current()) = 0;
  // Runs the statements in one round trip as one segment: they commit
  // together or not at all, and the first failure skips the rest. A
  // statement kCommit (or kCommitUnflushed) inside the segment commits
  // what came before it, so one segment can carry several transactions,
  // each skipped when an earlier one failed (each is sent as a block of its
  // own, BEGIN to COMMIT). Returns a result for every statement (empty for
  // those skipped) and the first error.
  [[nodiscard]] virtual std::pair<std::vector<Result>, Error> Pipeline(
      const std::vector<Statement>& statements, Format format = Format::Binary,
      Access access = Access::Writes,
      const std::source_location& where = std::source_location::current()) = 0;
};

// Text forms of values for parameters.
Param Text(std::string value, bool secret = false);
Param Null();
Param Id(const Uuid& id, bool secret = false);

// The database's error of a failed result or connection, in one line:
// "ERROR: message (SQLSTATE code)".
std::string ErrorText(const PGresult* result, PGconn* conn);

namespace detail {

// The outcome of one statement as Exec returns it: `failure` (empty on
// success) becomes the error, and the statement log gets its entry.
[[nodiscard]] std::pair<Result, Error> Outcome(Result result, std::string failure, double elapsedMs,
                                               const std::source_location& where,
                                               std::string_view sql, const Params& params);
bool Succeeded(const PGresult* result);
inline constexpr std::size_t kMaxPrepared = 512;

}  // namespace detail

}  // namespace Platform::Pg
