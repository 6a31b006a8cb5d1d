/*
 * Reads, writes and deletes friend requests. Statement texts and plans come from the helpers of
 * the anonymous namespace, which the operations share with Statements::AddFriendRequests. Creates
 * and updates go through Store::Write as plans, while the delete is a single statement run
 * directly on a connection. Only the lookup by ID goes on to load the User relation; the two list
 * reads make no such load.
 */
#include "Database/Operations.hpp"
#include "Database/Statements.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::FriendRequest;
using Platform::Error;

const std::string& selectFriendRequestById() {
  static const std::string sql =
      Store::LookupSql<FriendRequest>(Store::Equals<FriendRequest>(&FriendRequest::ID, 1));
  return sql;
}

const std::string& selectFriendRequestsByUser() {
  static const std::string sql =
      Store::ListSql<FriendRequest>(Store::Equals(&FriendRequest::UserID, 1),
                                    Store::OrderBy(&FriendRequest::CreatedAt, Store::Order::Desc));
  return sql;
}

const std::string& deleteFriendRequestById() {
  static const std::string sql =
      Store::DeleteSql<FriendRequest>(Store::Equals<FriendRequest>(&FriendRequest::ID, 1));
  return sql;
}

// One builder serves both creates: CreateFriendRequest passes a single pointer,
// CreateFriendRequests one for each element.
Store::Plan planCreate(std::vector<FriendRequest*> rows) {
  Store::Plan plan;
  Store::PlanInsert<FriendRequest>(plan, rows, Store::Save::Plain, Store::ConflictFails());
  return plan;
}

// BindKey supplies the ID that picks the row, so the request must carry it.
Store::Plan planUpdate(FriendRequest& request) {
  Store::Plan plan;
  Store::PlanUpdate<FriendRequest>(plan, request, Store::Save::Plain, Store::BindKey(request));
  return plan;
}

}  // namespace

std::pair<FriendRequest, Error> GetFriendRequestByID(std::string_view id, const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return {FriendRequest{}, err};
  Pg::Params params{Store::Bind<FriendRequest>(&FriendRequest::ID, id)};
  auto [request, lookupErr] =
      Store::SelectFirst<FriendRequest>(*conn, selectFriendRequestById(), params, caller);
  if (lookupErr) return {FriendRequest{}, lookupErr};
  // The user is a second query on the same connection; if it fails, the request already read is
  // discarded and only the error counts.
  if (auto loadErr = Store::LoadBelongsTo(*conn, std::vector<FriendRequest*>{&request},
                                          &FriendRequest::User, caller))
    return {FriendRequest{}, loadErr};
  return {std::move(request), Error{}};
}

std::pair<std::vector<FriendRequest>, Error> GetFriendRequestsByUserID(std::string_view userID,
                                                                       std::int64_t page,
                                                                       const CallSite& caller) {
  return Store::SelectPage<FriendRequest>(
      selectFriendRequestsByUser(), Store::Bind(&FriendRequest::UserID, userID), page, caller);
}

std::pair<std::vector<FriendRequest>, Error> GetFriendRequestsByIDs(
    const std::vector<Platform::Uuid>& ids, const CallSite& caller) {
  if (ids.empty()) return {std::vector<FriendRequest>{}, Error{}};
  auto [conn, err] = Store::Db();
  if (err) return {std::vector<FriendRequest>{}, err};
  // SelectIn is given the ids as text, so each identifier is rendered first.
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(id.String());
  Store::Query q = Store::SelectIn(Platform::KeyOf<FriendRequest>(), texts);
  return Store::SelectAll<FriendRequest>(*conn, *q.Sql, q.Params, caller);
}

Error CreateFriendRequest(FriendRequest& request, const CallSite& caller) {
  Store::Plan plan = planCreate({&request});
  return Store::Write(plan, caller);
}

Error CreateFriendRequests(std::vector<FriendRequest>& requests, const CallSite& caller) {
  // An empty list is reported as an error before anything is planned.
  if (requests.empty()) return Store::EmptyList();
  Store::Plan plan = planCreate(Store::Pointers(requests));
  return Store::Write(plan, caller);
}

Error UpdateFriendRequest(FriendRequest& request, const CallSite& caller) {
  Store::Plan plan = planUpdate(request);
  return Store::Write(plan, caller);
}

Error DeleteFriendRequest(const FriendRequest& request, const CallSite& caller) {
  // A nil ID names no stored request, so it is refused before a connection is taken.
  if (request.ID.IsNil()) return Store::MissingWhere();
  auto [conn, err] = Store::Db();
  if (err) return err;
  Pg::Params params{Store::BindKey(request)};
  // Only the error is returned, not the number of rows, so deleting a request that is already gone
  // succeeds.
  return Store::Exec(*conn, Pg::Access::Writes, deleteFriendRequestById(), params, caller).second;
}

void Statements::AddFriendRequests(List& list) {
  Add(list, "GetFriendRequestByID: select friend_requests", selectFriendRequestById());
  Add(list, "GetFriendRequestByID: select users",
      *Store::SelectIn(Platform::KeyOf<Models::User>(), {"x"}).Sql);
  Add(list, "GetFriendRequestsByUserID", selectFriendRequestsByUser());
  // The sizes are one id, several, and the first count past kMaxListedRows.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, Store::kMaxListedRows + 1})
    Add(list, "GetFriendRequestsByIDs, " + Count(n, "id"),
        *Store::SelectIn(Platform::KeyOf<FriendRequest>(), std::vector<std::string>(n, "x")).Sql);
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, Store::kMaxListedRows + 1}) {
    std::vector<FriendRequest> requests(n, Filled<FriendRequest>());
    for (auto& r : requests) r.ID = {};
    // Only the first request carries a User, so with two or more rows the plan covers requests
    // with and without one.
    requests.front().User = Filled<Models::User>();
    // A list of one is planned exactly as CreateFriendRequest plans it, so that size is listed
    // under the single operation's name.
    AddPlan(list, n == 1 ? "CreateFriendRequest" : "CreateFriendRequests, " + Count(n, "row"),
            planCreate(Store::Pointers(requests)));
  }
  // The ID stays set here, unlike in the creates, since planUpdate binds it.
  FriendRequest request = Filled<FriendRequest>();
  request.User = Filled<Models::User>();
  AddPlan(list, "UpdateFriendRequest", planUpdate(request));
  Add(list, "DeleteFriendRequest", deleteFriendRequestById());
}

}  // namespace Database
