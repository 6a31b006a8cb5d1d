#include "Database/Store.hpp"

#include <chrono>
#include <limits>

#include "Platform/Pg/StatementLog.hpp"

namespace Database::Store {

namespace Pg = Platform::Pg;
using Platform::Error;

namespace {

// What PostgreSQL answers for a NUL byte in text input.
constexpr std::string_view kNulText =
    "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)";

Error refuseNul(const Pg::Params& params) {
  for (const auto& p : params)
    if (p.Text && p.Text->find('\0') != std::string::npos)
      return Error(Error::Code::Database, std::string(kNulText));
  return {};
}

const Query kBegin{std::make_shared<const std::string>("BEGIN"), {}};
const Query kCommit{std::make_shared<const std::string>("COMMIT"), {}};

void rollbackIfOpen(Pg::Connection& conn, const std::source_location& where) {
  auto status = PQtransactionStatus(conn.Raw());
  if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR)
    conn.Exec("ROLLBACK", {}, Pg::Format::Binary, where);
}

}  // namespace

std::optional<std::int64_t> PageOffset(std::int64_t page) {
  if (page <= 0) return 0;
  if (page > std::numeric_limits<std::int64_t>::max() / kPageSize) return std::nullopt;
  return page * kPageSize;
}

std::string Quote(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

Error MissingWhere() {
  return {Error::Code::MissingWhere, "WHERE conditions required"};
}

Error EmptyList() {
  return {Error::Code::EmptyList, "empty list: nothing to insert"};
}

std::pair<Pg::Lease, Error> Acquire() {
  if (!DB) return {Pg::Lease(), Error(Error::Code::Database, "database is not open")};
  return DB->Acquire();
}

std::pair<Pg::Executor*, Error> Reads() {
  if (!DB) return {nullptr, Error(Error::Code::Database, "database is not open")};
  return {&DB->Reads(), Error{}};
}

std::pair<Pg::Result, Error> Exec(Pg::Executor& conn, const std::string& sql,
                                  const Pg::Params& params, const std::source_location& where) {
  if (auto err = refuseNul(params)) {
    Pg::StatementLog::Error(where, err.message(), 0.0, -1, sql, params);
    return {Pg::Result(), err};
  }
  return conn.Exec(sql, params, Pg::Format::Binary, where);
}

std::string InCondition(std::string_view column, std::size_t values) {
  std::string out = Quote(column);
  if (values == 1) return out + " = $1";
  out += " IN (";
  for (std::size_t i = 1; i <= values; ++i) {
    if (i > 1) out += ", ";
    out += "$" + std::to_string(i);
  }
  return out + ")";
}

Pg::Param ArrayOf(const std::vector<const Pg::Param*>& values) {
  std::string text = "{";
  bool secret = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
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

Pg::Params InsertParams(Pg::Params rowMajor, std::size_t rows, std::size_t columns) {
  if (!BindsAsArrays(rows)) return rowMajor;
  Pg::Params arrays;
  arrays.reserve(columns);
  std::vector<const Pg::Param*> column(rows);
  for (std::size_t c = 0; c < columns; ++c) {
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

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error NotFound(const std::source_location& where, double elapsedMs, const std::string& sql,
               const Pg::Params& params) {
  Error err = Error::RecordNotFound();
  Pg::StatementLog::Error(where, err.message(), elapsedMs, 0, sql, params);
  return err;
}

namespace detail {

Error duplicateIdError(std::string_view table, const Platform::Uuid& id) {
  return {Error::Code::Database, "ERROR: one statement cannot insert two rows of \"" +
                                     std::string(table) + "\" with id " + id.String() +
                                     " (SQLSTATE 21000)"};
}

}  // namespace detail

void Plan::Add(std::shared_ptr<const std::string> sql, Pg::Params params) {
  statements_.push_back({std::move(sql), std::move(params)});
}

void Plan::Fail(Error error, std::shared_ptr<const std::string> sql, Pg::Params params) {
  if (!error_.ok()) return;
  error_ = std::move(error);
  if (sql) refused_ = Query{std::move(sql), std::move(params)};
}

std::pair<Pg::Result, Error> Plan::Run(Pg::Connection& conn, const std::source_location& where,
                                       const Query* then) {
  if (!error_.ok()) {
    if (refused_)
      Pg::StatementLog::Error(where, error_.message(), 0.0, -1, *refused_->Sql, refused_->Params);
    return {Pg::Result(), error_};
  }
  if (!required_.empty()) return runRequiringRows(conn, where, then);
  // One statement is atomic by itself; a read after the writes must see
  // them committed.
  bool transaction = statements_.size() > 1 || (then != nullptr && !statements_.empty());
  std::vector<const Query*> run;
  if (transaction) run.push_back(&kBegin);
  for (const auto& q : statements_) run.push_back(&q);
  if (transaction) run.push_back(&kCommit);
  if (then != nullptr) run.push_back(then);
  if (run.empty()) return {Pg::Result(), Error{}};
  for (const Query* q : run) {
    if (auto err = refuseNul(q->Params)) {
      Pg::StatementLog::Error(where, err.message(), 0.0, -1, *q->Sql, q->Params);
      return {Pg::Result(), err};
    }
  }
  if (run.size() == 1) return conn.Exec(*run[0]->Sql, run[0]->Params, Pg::Format::Binary, where);
  std::vector<Pg::Connection::Statement> statements;
  statements.reserve(run.size());
  for (const Query* q : run) statements.push_back({*q->Sql, &q->Params});
  auto [results, err] = conn.Pipeline(statements, Pg::Format::Binary, where);
  if (err) {
    rollbackIfOpen(conn, where);
    return {Pg::Result(), err};
  }
  if (then == nullptr) return {Pg::Result(), Error{}};
  if (results.size() != run.size())
    return {Pg::Result(),
            Error(Error::Code::Database, "the database answered fewer statements than were sent")};
  return {std::move(results.back()), Error{}};
}

std::pair<Pg::Result, Error> Plan::runRequiringRows(Pg::Connection& conn,
                                                    const std::source_location& where,
                                                    const Query* then) {
  // A single statement that changed nothing has nothing to undo.
  const bool transaction = statements_.size() > 1;
  std::vector<const Query*> run;
  if (transaction) run.push_back(&kBegin);
  for (const auto& q : statements_) run.push_back(&q);
  for (const Query* q : run) {
    if (auto err = refuseNul(q->Params)) {
      Pg::StatementLog::Error(where, err.message(), 0.0, -1, *q->Sql, q->Params);
      return {Pg::Result(), err};
    }
  }
  std::vector<Pg::Connection::Statement> statements;
  statements.reserve(run.size());
  for (const Query* q : run) statements.push_back({*q->Sql, &q->Params});
  const double start = NowMs();
  auto [results, err] = conn.Pipeline(statements, Pg::Format::Binary, where);
  if (!err && results.size() != run.size())
    err = Error(Error::Code::Database, "the database answered fewer statements than were sent");
  if (err) {
    rollbackIfOpen(conn, where);
    return {Pg::Result(), err};
  }
  const std::size_t first = transaction ? 1 : 0;
  for (std::size_t index : required_) {
    if (results[first + index].Affected() > 0) continue;
    rollbackIfOpen(conn, where);
    const Query& q = statements_[index];
    return {Pg::Result(), NotFound(where, NowMs() - start, *q.Sql, q.Params)};
  }
  if (transaction) {
    if (auto [r, commitErr] = conn.Exec("COMMIT", {}, Pg::Format::Binary, where); commitErr) {
      rollbackIfOpen(conn, where);
      return {Pg::Result(), commitErr};
    }
  }
  if (then == nullptr) return {Pg::Result(), Error{}};
  return conn.Exec(*then->Sql, then->Params, Pg::Format::Binary, where);
}

Error Write(Plan& plan, const std::source_location& where) {
  auto [conn, err] = Acquire();
  if (err) return err;
  return plan.Run(*conn, where).second;
}

}  // namespace Database::Store
