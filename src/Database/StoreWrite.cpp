/*
 * Runs write plans, alone or two in one round trip. Building a plan only records statements,
 * required rows and the first failure; Run then returns that failure, refuses unusable texts,
 * sends everything and last checks the required rows. WriteBoth joins two plans into one pipeline
 * only when none of those checks could stop the second, and otherwise calls Write for each in
 * turn.
 */
#include "Database/StoreWrite.hpp"

#include "Database/Failures.hpp"
#include "Platform/Pg/StatementLog.hpp"

namespace Database::Store {

namespace Pg = Platform::Pg;
using Platform::Error;

Error MissingWhere() {
  return {Database::kMissingWhere, "WHERE conditions required"};
}

Error EmptyList() {
  return {Database::kEmptyList, "empty list: nothing to insert"};
}

namespace detail {

void setReference(Platform::Uuid& ref, const Platform::Uuid& id) {
  ref = id;
}

void setReference(std::optional<Platform::Uuid>& ref, const Platform::Uuid& id) {
  ref = id;
}

// 21000 is the state PostgreSQL itself reports when ON CONFLICT DO UPDATE would affect one row
// twice.
Error duplicateIdError(std::string_view table, const Platform::Uuid& id) {
  return {Platform::Pg::kDatabaseError, "ERROR: one statement cannot insert two rows of \"" +
                                            std::string(table) + "\" with id " + id.String() +
                                            " (SQLSTATE 21000)"};
}

}  // namespace detail

bool Plan::Failed() const {
  return !error_.ok();
}

// Must directly follow the Add it is meant for. An index is kept because later Adds may move the
// statements in memory.
void Plan::RequireRow() {
  if (!statements_.empty()) required_.push_back(statements_.size() - 1);
}

const std::vector<Query>& Plan::Statements() const {
  return statements_;
}

void Plan::Add(std::shared_ptr<const std::string> sql, Pg::Params params) {
  statements_.push_back({std::move(sql), std::move(params)});
}

void Plan::Fail(Error error, std::shared_ptr<const std::string> sql, Pg::Params params) {
  if (!error_.ok()) return;
  error_ = std::move(error);
  if (sql) refused_ = Query{std::move(sql), std::move(params)};
}

std::pair<Pg::Result, Error> Plan::Run(Pg::Executor& conn, const std::source_location& where,
                                       const Query* then) {
  if (!error_.ok()) {
    // A failure recorded without a statement is returned but not logged here.
    if (refused_)
      Pg::StatementLog::Error(where, error_.message(), 0.0, -1, *refused_->Sql, refused_->Params);
    return {Pg::Result(), error_};
  }
  static const Pg::Params kNone;
  std::vector<Pg::Statement> run;
  run.reserve(statements_.size() + 2);
  // The entries point at the plan's own parameters, so the plan must stay unchanged until the call
  // returns.
  for (const auto& q : statements_) run.push_back({*q.Sql, &q.Params});
  // The read after the writes sees them committed, and does not undo them
  // when it fails.
  if (then != nullptr) {
    if (!run.empty()) run.push_back({Pg::kCommit, &kNone});
    run.push_back({*then->Sql, &then->Params});
  }
  if (run.empty()) return {Pg::Result(), Error{}};
  // The connection is called directly below, not through Store's Exec, so the NUL check is
  // repeated here, over all statements before the first is sent.
  for (const auto& s : run) {
    if (auto err = RefuseNul(*s.Arguments)) {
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
  // The plan's statements lead the pipeline, so their indexes also fit the results: with two
  // writes and a read, the writes are 0 and 1, the commit 2, the read 3. The writes have already
  // run by now, so returning "record not found" undoes nothing.
  for (std::size_t index : required_) {
    if (results[index].Affected() > 0) continue;
    const Query& q = statements_[index];
    return {Pg::Result(), NotFound(where, NowMs() - start, *q.Sql, q.Params)};
  }
  if (then == nullptr) return {Pg::Result(), Error{}};
  return {std::move(results.back()), Error{}};
}

Error Write(Plan& plan, const std::source_location& where) {
  auto [conn, err] = Db();
  if (err) return err;
  return plan.Run(*conn, where).second;
}

Error WriteBoth(Plan& first, Plan& second, const std::source_location& where) {
  auto separately = [&]() -> Error {
    if (auto err = Write(first, where)) return err;
    return Write(second, where);
  };
  // Plans that fail before sending, need a row checked, or are empty run
  // as two round trips, exactly as written.
  for (Plan* plan : {&first, &second}) {
    if (plan->Failed() || !plan->required_.empty() || plan->statements_.empty())
      return separately();
    // A refused text in the second plan must still leave the first one stored, which separate
    // Writes do.
    for (const auto& q : plan->statements_)
      if (RefuseNul(q.Params)) return separately();
  }
  auto [conn, err] = Db();
  if (err) return err;
  static const Pg::Params kNone;
  std::vector<Pg::Statement> run;
  run.reserve(first.statements_.size() + second.statements_.size() + 1);
  for (const auto& q : first.statements_) run.push_back({*q.Sql, &q.Params});
  // Only the second's statements read what the first wrote before both
  // are done: one flush makes both durable.
  run.push_back({Pg::kCommitUnflushed, &kNone});
  for (const auto& q : second.statements_) run.push_back({*q.Sql, &q.Params});
  // No result needs a look: plans with required rows took the other path, so the pipeline's error
  // alone decides.
  return conn->Pipeline(run, Pg::Format::Binary, Pg::Access::Writes, where).second;
}

}  // namespace Database::Store
