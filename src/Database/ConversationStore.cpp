/*
 * Reads and writes conversation details, their member rows and the entries that tie users to
 * conversations. A read of details runs its SELECT on a connection from Store::Db and then fills
 * the relations through loadDetails on that same connection. A write builds a Store::Plan and
 * passes it to Store::Write. The SQL getters and plan builders of the anonymous namespace also
 * feed Statements::AddConversations, so the statements it lists change together with the ones the
 * operations run.
 */
#include "Database/Operations.hpp"
#include "Database/Statements.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::ConversationDetail;
using Models::ConversationDetailUser;
using Models::UserConversation;
using Platform::Error;

// Built on the first call and kept for the life of the process, so the reference stays valid;
// initialisation of a local static is thread-safe. The 1 is the position of the only parameter the
// caller binds.
const std::string& selectConversationDetailById() {
  static const std::string sql = Store::LookupSql<ConversationDetail>(
      Store::Equals<ConversationDetail>(&ConversationDetail::ID, 1));
  return sql;
}

const std::string& selectUserConversationsByUser() {
  static const std::string sql = Store::ListSql<UserConversation>(
      Store::Equals(&UserConversation::UserID, 1),
      Store::OrderBy(&UserConversation::CreatedAt, Store::Order::Desc));
  return sql;
}

// An existing entry only takes the new admin value.
const std::string& upsertAdmin() {
  static const std::string& clause =
      Store::ConflictUpdate<UserConversation>({Platform::ColumnOf(&UserConversation::Admin)});
  return clause;
}

// Attachment before Users, as relations load in the order of their names.
Error loadDetails(Pg::Executor& conn, const std::vector<ConversationDetail*>& details,
                  const CallSite& caller) {
  // Both loads write into the details through the pointers, so the owner must not resize its
  // storage meanwhile. A failed first load returns before the second, leaving Users unloaded.
  if (auto err = Store::LoadBelongsTo(conn, details, &ConversationDetail::Attachment, caller))
    return err;
  return Store::LoadHasMany(conn, details, &ConversationDetail::Users, caller);
}

Store::Plan planCreateDetail(ConversationDetail& detail) {
  Store::Plan plan;
  Store::PlanInsert<ConversationDetail>(plan, {&detail}, Store::Save::Full, Store::ConflictFails());
  return plan;
}

// The row is chosen by the detail's own key, so its ID must be set before the plan is built.
Store::Plan planUpdateDetail(ConversationDetail& detail) {
  Store::Plan plan;
  Store::PlanUpdate<ConversationDetail>(plan, detail, Store::Save::Full, Store::BindKey(detail));
  return plan;
}

Store::Plan planCreateMember(ConversationDetailUser& member) {
  Store::Plan plan;
  Store::PlanInsert<ConversationDetailUser>(plan, {&member}, Store::Save::Full,
                                            Store::ConflictFails());
  return plan;
}

// The callers differ only in these arguments: one entry is created with Save::Full, lists with
// Save::Plain, and only the update-or-create passes a clause other than ConflictFails.
Store::Plan planCreateEntries(std::vector<UserConversation*> rows, Store::Save save,
                              const std::string& onConflict) {
  Store::Plan plan;
  Store::PlanInsert<UserConversation>(plan, rows, save, onConflict);
  return plan;
}

}  // namespace

// Any failure, a failed relation load included, returns an empty detail with the error, so callers
// never get one with only part of its relations.
std::pair<ConversationDetail, Error> GetConversationDetailByID(std::string_view id,
                                                               const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return {ConversationDetail{}, err};
  Pg::Params params{Store::Bind<ConversationDetail>(&ConversationDetail::ID, id)};
  auto [detail, lookupErr] =
      Store::SelectFirst<ConversationDetail>(*conn, selectConversationDetailById(), params, caller);
  if (lookupErr) return {ConversationDetail{}, lookupErr};
  if (auto loadErr = loadDetails(*conn, {&detail}, caller)) return {ConversationDetail{}, loadErr};
  return {std::move(detail), Error{}};
}

std::pair<std::vector<ConversationDetail>, Error> GetConversationDetailsByIds(
    const std::vector<std::string>& ids, const CallSite& caller) {
  if (ids.empty()) return {std::vector<ConversationDetail>{}, Error{}};
  auto [conn, err] = Store::Db();
  if (err) return {std::vector<ConversationDetail>{}, err};
  Store::Query q = Store::SelectIn(Platform::KeyOf<ConversationDetail>(), ids);
  auto [details, listErr] = Store::SelectAll<ConversationDetail>(*conn, *q.Sql, q.Params, caller);
  if (listErr) return {std::vector<ConversationDetail>{}, listErr};
  // No match is no error here. Returning now spares the relation loads, which would have no ids to
  // look for.
  if (details.empty()) return {std::move(details), Error{}};
  if (auto loadErr = loadDetails(*conn, Store::Pointers(details), caller))
    return {std::vector<ConversationDetail>{}, loadErr};
  return {std::move(details), Error{}};
}

Error CreateConversationDetail(ConversationDetail& detail, const CallSite& caller) {
  Store::Plan plan = planCreateDetail(detail);
  return Store::Write(plan, caller);
}

Error UpdateConversationDetail(ConversationDetail& detail, const CallSite& caller) {
  Store::Plan plan = planUpdateDetail(detail);
  return Store::Write(plan, caller);
}

Error CreateConversationDetailUser(ConversationDetailUser& member, const CallSite& caller) {
  Store::Plan plan = planCreateMember(member);
  return Store::Write(plan, caller);
}

std::pair<std::vector<UserConversation>, Error> GetUserConversationsByUserId(
    std::string_view userID, std::int64_t page, const CallSite& caller) {
  return Store::SelectPage<UserConversation>(selectUserConversationsByUser(),
                                             Store::Bind(&UserConversation::UserID, userID), page,
                                             caller);
}

Error CreateUserConversation(UserConversation& entry, const CallSite& caller) {
  Store::Plan plan = planCreateEntries({&entry}, Store::Save::Full, Store::ConflictFails());
  return Store::Write(plan, caller);
}

Error CreateUserConversations(std::vector<UserConversation>& entries, const CallSite& caller) {
  // An empty list is an error here, while GetConversationDetailsByIds takes an empty list of ids
  // as success.
  if (entries.empty()) return Store::EmptyList();
  Store::Plan plan =
      planCreateEntries(Store::Pointers(entries), Store::Save::Plain, Store::ConflictFails());
  return Store::Write(plan, caller);
}

Error UpdateOrCreateUserConversations(std::vector<UserConversation>& entries,
                                      const CallSite& caller) {
  if (entries.empty()) return Store::EmptyList();
  Store::Plan plan = planCreateEntries(Store::Pointers(entries), Store::Save::Plain, upsertAdmin());
  return Store::Write(plan, caller);
}

// Goes through the operations above and adds the statements of each, built from made-up values
// without taking a connection. An operation that gains or loses a relation load needs the same
// change here, since the loads are listed by hand.
void Statements::AddConversations(List& list) {
  // One row, several, and one past kMaxListedRows: with a limit of 100 these would be 1, 2 and
  // 101.
  const std::vector<std::size_t> shapes{1, 2, Store::kMaxListedRows + 1};
  // The loads of loadDetails, for as many details as ids.
  auto addLoads = [&](const std::string& name, std::size_t n) {
    // Only the number of ids matters, as just the SQL is kept and the bound values are dropped.
    std::vector<std::string> ids(n, "x");
    Add(list, name + ": select attachments",
        *Store::SelectIn(Platform::KeyOf<Models::Attachment>(), ids).Sql);
    Add(list, name + ": select conversation_detail_users",
        *Store::SelectIn(Platform::ColumnFieldOf<ConversationDetailUser>(
                             &ConversationDetailUser::ConversationDetailID),
                         ids)
             .Sql);
  };
  Add(list, "GetConversationDetailByID: select conversation_details",
      selectConversationDetailById());
  addLoads("GetConversationDetailByID", 1);
  for (std::size_t n : shapes) {
    std::string name = "GetConversationDetailsByIds, " + Count(n, "id");
    Add(list, name + ": select conversation_details",
        *Store::SelectIn(Platform::KeyOf<ConversationDetail>(), std::vector<std::string>(n, "x"))
             .Sql);
    addLoads(name, n);
  }
  // A detail with its picture and members.
  auto detail = [](std::size_t members) {
    ConversationDetail d = Filled<ConversationDetail>();
    d.Attachment = Filled<Models::Attachment>();
    d.Users.emplace(members, Filled<ConversationDetailUser>());
    // The members are copies of one filled value and would all carry its ID; each is cleared so
    // they are planned as new rows.
    for (auto& m : *d.Users) m.ID = {};
    return d;
  };
  for (std::size_t n : shapes) {
    ConversationDetail d = detail(n);
    // A create starts without an ID. The update below keeps it, because planUpdateDetail binds it
    // as the key.
    d.ID = {};
    AddPlan(list, "CreateConversationDetail, " + Count(n, "member"), planCreateDetail(d));
  }
  for (std::size_t n : shapes) {
    ConversationDetail d = detail(n);
    AddPlan(list, "UpdateConversationDetail, " + Count(n, "member"), planUpdateDetail(d));
  }
  ConversationDetailUser member = Filled<ConversationDetailUser>();
  member.ID = {};
  member.ConversationDetail = Filled<ConversationDetail>();
  AddPlan(list, "CreateConversationDetailUser", planCreateMember(member));
  Add(list, "GetUserConversationsByUserId", selectUserConversationsByUser());
  UserConversation entry = Filled<UserConversation>();
  entry.ID = {};
  entry.User = Filled<Models::User>();
  AddPlan(list, "CreateUserConversation",
          planCreateEntries({&entry}, Store::Save::Full, Store::ConflictFails()));
  for (std::size_t n : shapes) {
    std::vector<UserConversation> entries(n, Filled<UserConversation>());
    for (auto& e : entries) e.ID = {};
    // Both plans take the same entries; they differ in the conflict clause alone.
    AddPlan(
        list, "CreateUserConversations, " + Count(n, "row"),
        planCreateEntries(Store::Pointers(entries), Store::Save::Plain, Store::ConflictFails()));
    AddPlan(list, "UpdateOrCreateUserConversations, " + Count(n, "row"),
            planCreateEntries(Store::Pointers(entries), Store::Save::Plain, upsertAdmin()));
  }
}

}  // namespace Database
