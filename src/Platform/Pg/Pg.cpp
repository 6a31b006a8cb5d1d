/*
 * Turns libpq results into C++ values and error lines, and builds bound parameters. The getters of
 * Result fetch a cell through Bytes and decode the binary format, so a query run in text format
 * would be misread. When the cell's length does not fit, as with NULL, they return a default value
 * rather than an error, so callers that must tell the two apart ask IsNull first.
 */
#include "Platform/Pg/Pg.hpp"

#include <cstring>

#include "Platform/Pg/StatementLog.hpp"

namespace Platform::Pg {

namespace {

// Microseconds from 1970-01-01 to 2000-01-01, the database's epoch.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000;

std::uint64_t readBigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  // Reading as unsigned char keeps bytes from 0x80 up from sign-extending over the higher ones; 01
  // 02 gives 258.
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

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
    // Must come before the return, which moves the text out of failure.
    StatementLog::Error(where, failure, elapsedMs, -1, sql, params);
    return {std::move(result), Error(kDatabaseError, std::move(failure))};
  }
  if (elapsedMs > StatementLog::kSlowThresholdMs)
    StatementLog::Slow(where, elapsedMs, result.Affected(), sql, params);
  return {std::move(result), Error{}};
}

}  // namespace detail

std::string ErrorText(const PGresult* result, PGconn* conn) {
  if (result != nullptr) {
    // A result without this field falls back to its whole message, then to the connection's.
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
  // Commands that count no rows, such as CREATE TABLE, give an empty string and so 0.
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
  // Only the top needs a clamp: the offset is positive, so even INT64_MIN plus it stays in range.
  // A raw 0 becomes 946684800000000, the start of 2000.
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
  // The width decides the sign: an int2 of -1 arrives as FF FF, read as 65535, and the cast makes
  // it -1 again.
  switch (b.size()) {
    case 2: return static_cast<std::int16_t>(v);
    case 4: return static_cast<std::int32_t>(v);
    default: return static_cast<std::int64_t>(v);
  }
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
