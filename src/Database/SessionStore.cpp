/*
 * Reads, creates and deletes login sessions, with the SQL for each operation built once and kept
 * in a function-local static. An operation encodes its arguments as parameters, takes the open
 * connection from Store::Db and hands both to the Store helpers, returning the first error it
 * meets. The same SQL functions feed AddSessions, so the listed text and the sent text come from
 * one place.
 */
#include "Database/Operations.hpp"
#include "Database/Statements.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::Session;
using Platform::Error;

// The session and its user in one row: this runs on every authenticated
// request.
const std::string& selectSessionWithUser() {
  // ID is inherited, so Session is named explicitly; the alias "t" ties the condition to one side
  // of the join.
  static const std::string sql = Store::JoinedLookupSql<Session, Models::User>(
      &Session::User, Store::Equals<Session>(&Session::ID, 1, "t"));
  return sql;
}

const std::string& deleteSessionById() {
  static const std::string sql = Store::DeleteSql<Session>(Store::Equals<Session>(&Session::ID, 1));
  return sql;
}

// The bound keeps each sweep short however many sessions were abandoned.
const std::string& deleteExpired() {
  // PostgreSQL's DELETE takes no LIMIT, so a subselect picks at most $1 expired ids and the outer
  // statement deletes those.
  static const std::string sql = [] {
    const std::string id = Store::Col<Session>(&Session::ID);
    return Store::DeleteSql<Session>(id + " IN (SELECT " + id + " FROM " +
                                     Store::Quote(Session::Table) + " WHERE " +
                                     Store::Col(&Session::Expiry) + " < now() LIMIT $1)");
  }();
  return sql;
}

// Takes an encoded key so that text ids and Uuid keys share one path. Only the error is kept, so
// the number of rows deleted is not reported.
Error deleteById(Pg::Param id, const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return err;
  return Store::Exec(*conn, Pg::Access::Writes, deleteSessionById(), {std::move(id)}, caller)
      .second;
}

// One array parameter keeps the text the same for any number of ids. The >= complements the < in
// deleteExpired: a session expiring exactly now still counts as live.
const std::string& selectLive() {
  static const std::string sql = "SELECT " + Store::Col<Session>(&Session::ID) + " FROM " +
                                 Store::Quote(Session::Table) + " WHERE " +
                                 Store::Col<Session>(&Session::ID) + " = ANY($1::uuid[]) AND " +
                                 Store::Col(&Session::Expiry) + " >= now()";
  return sql;
}

Store::Plan planCreate(Session& session) {
  Store::Plan plan;
  Store::PlanInsert<Session>(plan, {&session}, Store::Save::Plain, Store::ConflictFails());
  return plan;
}

}  // namespace

std::pair<Session, Error> GetSessionByID(std::string_view id, const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return {Session{}, err};
  Pg::Params params{Store::Bind<Session>(&Session::ID, id)};
  return Store::SelectFirstJoined<Session>(*conn, &Session::User, selectSessionWithUser(), params,
                                           caller);
}

Error CreateSession(Session& session, const CallSite& caller) {
  Store::Plan plan = planCreate(session);
  return Store::Write(plan, caller);
}

Error DeleteSessionByID(std::string_view id, const CallSite& caller) {
  return deleteById(Store::Bind<Session>(&Session::ID, id), caller);
}

// A nil id identifies no stored session, so it is refused before a connection is asked for.
Error DeleteSession(const Session& session, const CallSite& caller) {
  if (session.ID.IsNil()) return Store::MissingWhere();
  return deleteById(Store::BindKey(session), caller);
}

// Returns how many rows went; a count equal to the limit can mean that more expired sessions
// remain.
std::pair<std::int64_t, Error> DeleteExpiredSessions(std::int64_t limit, const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return {0, err};
  auto [result, deleteErr] = Store::Exec(*conn, Pg::Access::Writes, deleteExpired(),
                                         {Pg::Text(std::to_string(limit))}, caller);
  if (deleteErr) return {0, deleteErr};
  return {result.Affected(), Error{}};
}

std::pair<std::vector<Platform::Uuid>, Error> GetLiveSessionIDs(
    const std::vector<Platform::Uuid>& ids, const CallSite& caller) {
  if (ids.empty()) return {std::vector<Platform::Uuid>{}, Error{}};
  auto [conn, err] = Store::Db();
  if (err) return {std::vector<Platform::Uuid>{}, err};
  Pg::Params each;
  each.reserve(ids.size());
  // The pointers taken below stay valid because this list is complete before the first one is
  // taken.
  for (const auto& id : ids) each.push_back(Store::Bind<Session>(&Session::ID, id));
  std::vector<const Pg::Param*> all;
  for (const auto& p : each) all.push_back(&p);
  auto [result, liveErr] =
      Store::Exec(*conn, Pg::Access::Reads, selectLive(), {Store::ArrayOf(all)}, caller);
  if (liveErr) return {std::vector<Platform::Uuid>{}, liveErr};
  std::vector<Platform::Uuid> live;
  live.reserve(static_cast<std::size_t>(result.Rows()));
  // Rows come in no set order, and an id given twice comes back once, so callers must match by
  // value and not by position.
  for (int i = 0; i < result.Rows(); ++i) live.push_back(result.GetUuid(i, 0));
  return {std::move(live), Error{}};
}

void Statements::AddSessions(List& list) {
  Add(list, "GetSessionByID", selectSessionWithUser());
  Add(list, "GetLiveSessionIDs", selectLive());
  Session session = Filled<Session>();
  AddPlan(list, "CreateSession", planCreate(session));
  Add(list, "DeleteSessionByID, DeleteSession", deleteSessionById());
  Add(list, "DeleteExpiredSessions", deleteExpired());
}

}  // namespace Database
