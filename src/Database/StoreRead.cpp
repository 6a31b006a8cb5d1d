/*
 * Runs reads on the open connection and settles what counts as an error. LookUp goes through Exec,
 * which refuses NUL bytes before sending, and turns an empty result into a logged "record not
 * found". The referenceOf overloads reduce both kinds of key to one optional form.
 */
#include "Database/StoreRead.hpp"

#include <chrono>
#include <limits>

#include "Config/Constants.hpp"
#include "Database/Database.hpp"
#include "Database/Failures.hpp"
#include "Platform/Pg/StatementLog.hpp"

namespace Database {

Platform::Error RecordNotFound() {
  return {kRecordNotFound, "record not found"};
}

}  // namespace Database

namespace Database::Store {

namespace Pg = Platform::Pg;
using Platform::Error;

namespace {

// What PostgreSQL answers for a NUL byte in text input.
constexpr std::string_view kNulText =
    "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)";

}  // namespace

// Gives an empty Error when nothing is refused, which callers test as false.
Error RefuseNul(const Pg::Params& params) {
  for (const auto& p : params)
    if (p.Text && p.Text->find('\0') != std::string::npos)
      return Error(Platform::Pg::kDatabaseError, std::string(kNulText));
  return {};
}

// Pages count from 0, and negative ones are read as the first page.
std::optional<std::int64_t> PageOffset(std::int64_t page) {
  if (page <= 0) return 0;
  // Checked by division because the multiplication itself could overflow; a page too large for an
  // offset gives nullopt.
  if (page > std::numeric_limits<std::int64_t>::max() / Config::kPageSize) return std::nullopt;
  return page * Config::kPageSize;
}

// The pointer is borrowed from DB, which keeps ownership, and is null exactly when an error is
// returned.
std::pair<Pg::Executor*, Error> Db() {
  if (!DB) return {nullptr, Error(Platform::Pg::kDatabaseError, "database is not open")};
  return {DB.get(), Error{}};
}

std::pair<Pg::Result, Error> Exec(Pg::Executor& conn, Pg::Access access, const std::string& sql,
                                  const Pg::Params& params, const std::source_location& where) {
  if (auto err = RefuseNul(params)) {
    Pg::StatementLog::Error(where, err.message(), 0.0, -1, sql, params);
    return {Pg::Result(), err};
  }
  return conn.Exec(sql, params, Pg::Format::Binary, access, where);
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error NotFound(const std::source_location& where, double elapsedMs, const std::string& sql,
               const Pg::Params& params) {
  Error err = Database::RecordNotFound();
  Pg::StatementLog::Error(where, err.message(), elapsedMs, 0, sql, params);
  return err;
}

// For reads that must find something; where an empty result is a normal answer, Exec is the one to
// call. The time logged covers the whole call to Exec.
std::pair<Pg::Result, Error> LookUp(Pg::Executor& conn, const std::string& sql,
                                    const Pg::Params& params, const std::source_location& where) {
  double start = NowMs();
  auto [result, err] = Exec(conn, Pg::Access::Reads, sql, params, where);
  if (!err && result.Rows() == 0) err = NotFound(where, NowMs() - start, sql, params);
  return {std::move(result), std::move(err)};
}

namespace detail {

// A nil id refers to no record, so it is reported as absent.
std::optional<Platform::Uuid> referenceOf(const Platform::Uuid& id) {
  if (id.IsNil()) return std::nullopt;
  return id;
}

std::optional<Platform::Uuid> referenceOf(const std::optional<Platform::Uuid>& id) {
  // An optional can be set and still hold a nil id; both cases count as no reference.
  if (!id || id->IsNil()) return std::nullopt;
  return id;
}

}  // namespace detail

}  // namespace Database::Store
