/*
 * Builds SQL fragments and parameters, and runs single statements and write plans on the open
 * connection. Parameters are checked for NUL bytes before anything is sent, and a refusal is
 * logged like a database error. A Plan gathers statements first and sends them on Run, together
 * with an optional read that follows the writes. Write runs one plan, and WriteBoth joins two into
 * one pipeline where their outcome can be told without looking at the results.
 */
#include "Database/Store.hpp"

#include <chrono>
#include <limits>

#include "Database/Failures.hpp"
#include "Platform/Pg/StatementLog.hpp"
#include "Platform/Warnings.hpp"

namespace Database::Store {

namespace Pg = Platform::Pg;
using Platform::Error;

namespace {

// What PostgreSQL answers for a NUL byte in text input.
constexpr std::string_view kNulText =
    "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)";

// Answers with the database's own wording but without a round trip. Parameters without text are
// NULL and pass.
Error refuseNul(const Pg::Params& params) {
  for (const auto& p : params)
    if (p.Text && p.Text->find('\0') != std::string::npos)
      return Error(Platform::Pg::kDatabaseError, std::string(kNulText));
  return {};
}

}  // namespace

std::optional<std::int64_t> PageOffset(std::int64_t page) {
  if (page <= 0) return 0;
  // Dividing the maximum first avoids signed overflow in the product below; nullopt means the
  // offset does not fit in 64 bits.
  if (page > std::numeric_limits<std::int64_t>::max() / Config::kPageSize) return std::nullopt;
  return page * Config::kPageSize;
}

std::string Quote(std::string_view name) {
  QUORVEL_FALSE_RESTRICT_BEGIN
  return "\"" + std::string(name) + "\"";
  QUORVEL_FALSE_RESTRICT_END
}

Error MissingWhere() {
  return {Database::kMissingWhere, "WHERE conditions required"};
}

Error EmptyList() {
  return {Database::kEmptyList, "empty list: nothing to insert"};
}

std::pair<Pg::Executor*, Error> Db() {
  if (!DB) return {nullptr, Error(Platform::Pg::kDatabaseError, "database is not open")};
  return {DB.get(), Error{}};
}

// Log entries use -1 rows for a statement that was never sent, as opposed to 0 for one that found
// nothing.
std::pair<Pg::Result, Error> Exec(Pg::Executor& conn, Pg::Access access, const std::string& sql,
                                  const Pg::Params& params, const std::source_location& where) {
  if (auto err = refuseNul(params)) {
    Pg::StatementLog::Error(where, err.message(), 0.0, -1, sql, params);
    return {Pg::Result(), err};
  }
  return conn.Exec(sql, params, Pg::Format::Binary, access, where);
}

// Needs at least one value, since PostgreSQL rejects an empty IN (). For column id, one value
// gives "id" = $1 and three give "id" IN ($1, $2, $3).
std::string InCondition(std::string_view column, std::size_t values) {
  std::string out = Quote(column);
  if (values == 1) return out + " = $1";
  out += " IN (";
  for (std::size_t i = 1; i <= values; ++i) {
    if (i > 1) out += ", ";
    QUORVEL_FALSE_RESTRICT_BEGIN
    out += "$" + std::to_string(i);
    QUORVEL_FALSE_RESTRICT_END
  }
  return out + ")";
}

// The offset is fixed as $2, so the condition has $1 to itself and the offset must be bound
// second.
std::string PageClause(std::string_view condition, std::string_view order) {
  return " WHERE " + std::string(condition) + " ORDER BY " + std::string(order) + " LIMIT " +
         std::to_string(Config::kPageSize) + " OFFSET $2";
}

// Writes a PostgreSQL array literal: the text a"b followed by a NULL becomes {"a\"b",NULL}, and no
// values give {}.
Pg::Param ArrayOf(const std::vector<const Pg::Param*>& values) {
  std::string text = "{";
  bool secret = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
    // The array is logged as one parameter, so a single secret element masks all of it.
    secret = secret || values[i]->Secret;
    if (!values[i]->Text) {
      text += "NULL";
      continue;
    }
    // Every element quoted, so that a text such as NULL or {} stays a text.
    text += "\"";
    for (char c : *values[i]->Text) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += "\"";
  }
  text += "}";
  return Pg::Text(std::move(text), secret);
}

// Short lists keep one parameter per value; longer ones are turned into one array per column, so
// the parameter count no longer grows with the rows.
Pg::Params InsertParams(Pg::Params rowMajor, std::size_t rows, std::size_t columns) {
  if (!BindsAsArrays(rows)) return rowMajor;
  Pg::Params arrays;
  arrays.reserve(columns);
  std::vector<const Pg::Param*> column(rows);
  for (std::size_t c = 0; c < columns; ++c) {
    // With 3 columns, row 2 and column 1 is element 2 * 3 + 1 = 7. The pointers refer to rowMajor,
    // and each pass overwrites all slots of the reused column.
    for (std::size_t r = 0; r < rows; ++r) column[r] = &rowMajor[r * columns + c];
    arrays.push_back(ArrayOf(column));
  }
  return arrays;
}

const std::string& ConflictDoNothing() {
  static const std::string text = " ON CONFLICT DO NOTHING";
  return text;
}

const std::string& ConflictFails() {
  static const std::string text;
  return text;
}

// A steady clock keeps durations right when the system time is changed; only the difference of two
// readings has a meaning.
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

std::pair<Pg::Result, Error> LookUp(Pg::Executor& conn, const std::string& sql,
                                    const Pg::Params& params, const std::source_location& where) {
  double start = NowMs();
  auto [result, err] = Exec(conn, Pg::Access::Reads, sql, params, where);
  // No rows becomes an error only if the statement itself succeeded, so a database error is never
  // replaced by "record not found".
  if (!err && result.Rows() == 0) err = NotFound(where, NowMs() - start, sql, params);
  return {std::move(result), std::move(err)};
}

namespace detail {

// Shaped like a server error, with SQLSTATE 21000, PostgreSQL's cardinality violation.
Error duplicateIdError(std::string_view table, const Platform::Uuid& id) {
  return {Platform::Pg::kDatabaseError, "ERROR: one statement cannot insert two rows of \"" +
                                            std::string(table) + "\" with id " + id.String() +
                                            " (SQLSTATE 21000)"};
}

}  // namespace detail

void Plan::Add(std::shared_ptr<const std::string> sql, Pg::Params params) {
  statements_.push_back({std::move(sql), std::move(params)});
}

void Plan::Fail(Error error, std::shared_ptr<const std::string> sql, Pg::Params params) {
  // The first failure wins, so later ones cannot hide the cause.
  if (!error_.ok()) return;
  error_ = std::move(error);
  if (sql) refused_ = Query{std::move(sql), std::move(params)};
}

// A failed plan sends nothing: it logs the refused statement, if one was kept, and returns the
// stored error.
std::pair<Pg::Result, Error> Plan::Run(Pg::Executor& conn, const std::source_location& where,
                                       const Query* then) {
  if (!error_.ok()) {
    if (refused_)
      Pg::StatementLog::Error(where, error_.message(), 0.0, -1, *refused_->Sql, refused_->Params);
    return {Pg::Result(), error_};
  }
  static const Pg::Params kNone;
  // The entries point at the parameters held by the plan and by `then`, so both must stay
  // unchanged until the run ends.
  std::vector<Pg::Statement> run;
  run.reserve(statements_.size() + 2);
  for (const auto& q : statements_) run.push_back({*q.Sql, &q.Params});
  // The read after the writes sees them committed, and does not undo them
  // when it fails.
  if (then != nullptr) {
    // Two writes and a read go out as write, write, commit, read; without writes there is nothing
    // to commit and the read goes alone.
    if (!run.empty()) run.push_back({Pg::kCommit, &kNone});
    run.push_back({*then->Sql, &then->Params});
  }
  if (run.empty()) return {Pg::Result(), Error{}};
  // The whole run is checked before any of it is sent, so a NUL byte in the last statement also
  // stops the first.
  for (const auto& s : run) {
    if (auto err = refuseNul(*s.Arguments)) {
      Pg::StatementLog::Error(where, err.message(), 0.0, -1, s.Sql, *s.Arguments);
      return {Pg::Result(), err};
    }
  }
  const double start = NowMs();
  std::vector<Pg::Result> results;
  if (run.size() == 1) {
    // Only a plan without writes runs its read alone.
    const auto access = statements_.empty() ? Pg::Access::Reads : Pg::Access::Writes;
    auto [result, err] =
        conn.Exec(run[0].Sql, *run[0].Arguments, Pg::Format::Binary, access, where);
    if (err) return {Pg::Result(), err};
    results.push_back(std::move(result));
  } else {
    auto [all, err] = conn.Pipeline(run, Pg::Format::Binary, Pg::Access::Writes, where);
    if (err) return {Pg::Result(), err};
    results = std::move(all);
  }
  // These are indexes into statements_, and they fit results too because the writes open the run
  // in the same order.
  for (std::size_t index : required_) {
    if (results[index].Affected() > 0) continue;
    const Query& q = statements_[index];
    return {Pg::Result(), NotFound(where, NowMs() - start, *q.Sql, q.Params)};
  }
  if (then == nullptr) return {Pg::Result(), Error{}};
  // The read was appended last, so its result is the last one.
  return {std::move(results.back()), Error{}};
}

Error Write(Plan& plan, const std::source_location& where) {
  auto [conn, err] = Db();
  if (err) return err;
  return plan.Run(*conn, where).second;
}

// Saves a round trip while the plans remain two transactions, first before second.
Error WriteBoth(Plan& first, Plan& second, const std::source_location& where) {
  auto separately = [&]() -> Error {
    if (auto err = Write(first, where)) return err;
    return Write(second, where);
  };
  // Plans that fail before sending, need a row checked, or are empty run
  // as two round trips, exactly as written.
  for (Plan* plan : {&first, &second}) {
    // The pipeline's results are dropped below, so affected rows could not be checked there.
    // Running separately also keeps the outcome of two calls: if only the second plan is refused,
    // the first is still written.
    if (plan->Failed() || !plan->required_.empty() || plan->statements_.empty())
      return separately();
    for (const auto& q : plan->statements_)
      if (refuseNul(q.Params)) return separately();
  }
  auto [conn, err] = Db();
  if (err) return err;
  static const Pg::Params kNone;
  std::vector<Pg::Statement> run;
  run.reserve(first.statements_.size() + second.statements_.size() + 1);
  for (const auto& q : first.statements_) run.push_back({*q.Sql, &q.Params});
  // Ends the first plan's transaction, so that a failure in the second does not undo its writes.
  run.push_back({Pg::kCommit, &kNone});
  for (const auto& q : second.statements_) run.push_back({*q.Sql, &q.Params});
  return conn->Pipeline(run, Pg::Format::Binary, Pg::Access::Writes, where).second;
}

}  // namespace Database::Store
