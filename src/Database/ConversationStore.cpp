/*
 * Reads and writes conversation details, their members and the per-user conversation entries. The
 * detail reads take a connection from Store::Db, run their query and then fill the relations
 * through loadDetails on that same connection. The writes collect their rows in a Store::Plan and
 * hand it to Store::Write. SQL texts that don't depend on the input are built once and reused.
 */
#include "Database/Operations.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::ConversationDetail;
using Models::ConversationDetailUser;
using Models::UserConversation;
using Platform::Error;

const std::string& selectConversationDetailById() {
  // Built on the first call and shared afterwards; C++ runs this initialization once even with
  // concurrent callers. The id is parameter 1, so it comes first in the caller's parameter list.
  static const std::string sql = Store::LookupSql<ConversationDetail>(
      Store::Equals<ConversationDetail>(&ConversationDetail::ID, 1));
  return sql;
}

const std::string& selectUserConversationsByUser() {
  // Parameter 1 is the user. The newest entries come first, so page boundaries follow CreatedAt.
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
  // A failed attachment load returns at once, and the Users load is not tried.
  if (auto err = Store::LoadBelongsTo(conn, details, &ConversationDetail::Attachment, caller))
    return err;
  return Store::LoadHasMany(conn, details, &ConversationDetail::Users, caller);
}

}  // namespace

std::pair<ConversationDetail, Error> GetConversationDetailByID(std::string_view id,
                                                               const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return {ConversationDetail{}, err};
  Pg::Params params{Store::Bind<ConversationDetail>(&ConversationDetail::ID, id)};
  auto [detail, lookupErr] =
      Store::SelectFirst<ConversationDetail>(*conn, selectConversationDetailById(), params, caller);
  if (lookupErr) return {ConversationDetail{}, lookupErr};
  // A detail whose relations could not be loaded is replaced by an empty one, so the caller never
  // gets a half-filled record beside the error.
  if (auto loadErr = loadDetails(*conn, {&detail}, caller)) return {ConversationDetail{}, loadErr};
  return {std::move(detail), Error{}};
}

std::pair<std::vector<ConversationDetail>, Error> GetConversationDetailsByIds(
    const std::vector<std::string>& ids, const CallSite& caller) {
  // No ids is a successful empty answer and needs no connection.
  if (ids.empty()) return {std::vector<ConversationDetail>{}, Error{}};
  auto [conn, err] = Store::Db();
  if (err) return {std::vector<ConversationDetail>{}, err};
  Store::Query q = Store::SelectIn(Platform::KeyOf<ConversationDetail>(), ids);
  auto [details, listErr] = Store::SelectAll<ConversationDetail>(*conn, *q.Sql, q.Params, caller);
  if (listErr) return {std::vector<ConversationDetail>{}, listErr};
  // Finding none of the ids is not an error here, and there is nothing to load relations for.
  if (details.empty()) return {std::move(details), Error{}};
  // The pointers refer to elements of details, so the vector must not be resized until the load
  // returns.
  if (auto loadErr = loadDetails(*conn, Store::Pointers(details), caller))
    return {std::vector<ConversationDetail>{}, loadErr};
  return {std::move(details), Error{}};
}

Error CreateConversationDetail(ConversationDetail& detail, const CallSite& caller) {
  Store::Plan plan;
  // A row that conflicts with a stored one makes the create fail instead of changing what is
  // there.
  Store::PlanInsert<ConversationDetail>(plan, {&detail}, Store::Save::Full, Store::ConflictFails());
  return Store::Write(plan, caller);
}

Error UpdateConversationDetail(ConversationDetail& detail, const CallSite& caller) {
  Store::Plan plan;
  Store::PlanUpdate<ConversationDetail>(plan, detail, Store::Save::Full, Store::BindKey(detail));
  return Store::Write(plan, caller);
}

Error CreateConversationDetailUser(ConversationDetailUser& member, const CallSite& caller) {
  Store::Plan plan;
  Store::PlanInsert<ConversationDetailUser>(plan, {&member}, Store::Save::Full,
                                            Store::ConflictFails());
  return Store::Write(plan, caller);
}

std::pair<std::vector<UserConversation>, Error> GetUserConversationsByUserId(
    std::string_view userID, std::int64_t page, const CallSite& caller) {
  return Store::SelectPage<UserConversation>(selectUserConversationsByUser(),
                                             Store::Bind(&UserConversation::UserID, userID), page,
                                             caller);
}

Error CreateUserConversation(UserConversation& entry, const CallSite& caller) {
  Store::Plan plan;
  Store::PlanInsert<UserConversation>(plan, {&entry}, Store::Save::Full, Store::ConflictFails());
  return Store::Write(plan, caller);
}

Error CreateUserConversations(std::vector<UserConversation>& entries, const CallSite& caller) {
  // Unlike the reads, a write given no entries reports an error, before a plan is made.
  if (entries.empty()) return Store::EmptyList();
  Store::Plan plan;
  Store::PlanInsert<UserConversation>(plan, Store::Pointers(entries), Store::Save::Plain,
                                      Store::ConflictFails());
  return Store::Write(plan, caller);
}

Error UpdateOrCreateUserConversations(std::vector<UserConversation>& entries,
                                      const CallSite& caller) {
  if (entries.empty()) return Store::EmptyList();
  Store::Plan plan;
  // If an entry is already stored with Admin false and the incoming one has Admin true, only that
  // column changes; the other incoming values are not applied to the stored row. Entries without a
  // conflict are inserted.
  Store::PlanInsert<UserConversation>(plan, Store::Pointers(entries), Store::Save::Plain,
                                      upsertAdmin());
  return Store::Write(plan, caller);
}

}  // namespace Database
