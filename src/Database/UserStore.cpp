/*
 * Reads and writes user accounts: lookup by username, signup, and updates of the record, password,
 * expiry setting and picture. The plan functions turn a record into a Store::Plan without touching
 * a connection; most public writers then hand that plan to Store::Write, while UpdateUser runs its
 * own so that it can read the row back. Statements::AddUsers lists the SQL from the same builders,
 * so the listing follows what the public functions run. Fixed SQL texts are function-local
 * statics, built on first use and shared by later calls.
 */
#include "Database/Operations.hpp"
#include "Database/Statements.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::User;
using Platform::Error;

const std::string& selectUserByUsername() {
  static const std::string sql = Store::LookupSql<User>(Store::Equals(&User::Username, 1));
  return sql;
}

// Every session of the user $1 but $2.
const std::shared_ptr<const std::string>& deleteOtherSessions() {
  // Kept behind a shared pointer, unlike the plain string statements, because plan.Add and
  // Store::Query are given their SQL in that form.
  static const auto sql = std::make_shared<const std::string>(Store::DeleteSql<Models::Session>(
      Store::Equals(&Models::Session::UserID, 1) + " AND " +
      Store::NotEquals<Models::Session>(&Models::Session::ID, 2)));
  return sql;
}

const std::string& countUsersByUsername() {
  // An aggregate without GROUP BY yields one row even when no user matches, so the answer is a
  // single boolean: false for 0 matches, true for 1.
  static const std::string sql = "SELECT count(*) > 0 FROM " + Store::Quote(User::Table) +
                                 " WHERE " + Store::Equals(&User::Username, 1);
  return sql;
}

// The read-back of UpdateUser, by the given id text and, when set, the
// record's ID.
const std::shared_ptr<const std::string>& selectUserById(bool byRecordId) {
  // Both texts use $1 for the given id; only byBoth has a $2. The caller must bind one value or
  // two to match the flag it passes.
  static const auto byText = std::make_shared<const std::string>(
      Store::LookupSql<User>(Store::Equals<User>(&User::ID, 1)));
  static const auto byBoth = std::make_shared<const std::string>(Store::LookupSql<User>(
      Store::Equals<User>(&User::ID, 1) + " AND " + Store::Equals<User>(&User::ID, 2)));
  return byRecordId ? byBoth : byText;
}

Store::Plan planCreate(User& user) {
  Store::Plan plan;
  Store::PlanInsert<User>(plan, {&user}, Store::Save::Full, Store::ConflictFails());
  return plan;
}

Store::Plan planUpdate(std::string_view id, User& user) {
  Store::Plan plan;
  Store::PlanUpdate<User>(plan, user, Store::Save::Plain, Store::Bind<User>(&User::ID, id));
  return plan;
}

Store::Plan planPassword(const User& user, const Models::Session& keep) {
  std::vector<std::string_view> columns{Platform::ColumnOf(&User::Password)};
  // An empty private key means "leave the stored one alone": the update then sets one column, the
  // password, instead of two.
  if (!user.AsymmetricPrivateKey.empty())
    columns.push_back(Platform::ColumnOf(&User::AsymmetricPrivateKey));
  Store::Plan plan;
  Store::PlanColumnUpdate(plan, user, columns);
  plan.RequireRow();
  // The values follow the placeholders of deleteOtherSessions: $1 is the user, $2 the session that
  // stays logged in.
  plan.Add(deleteOtherSessions(),
           {Store::Bind(&Models::Session::UserID, user.ID), Store::BindKey(keep)});
  return plan;
}

Store::Plan planMessageExpiry(const User& user) {
  Store::Plan plan;
  Store::PlanColumnUpdate(plan, user, {Platform::ColumnOf(&User::MessageExpiryDefault)});
  plan.RequireRow();
  return plan;
}

Store::Plan planAttachment(User& user) {
  Store::Plan plan;
  Store::PlanInsert<Models::Attachment>(plan, {&user.Attachment}, Store::Save::Plain,
                                        Store::ConflictFails());
  // Copied only after PlanInsert has had the attachment, since an ID that was not set is drawn for
  // the insertion. The insert also has to precede the column update, because attachment_id refers
  // to the attachments row. The record keeps the new AttachmentID even if the write later fails.
  user.AttachmentID = user.Attachment.ID;
  Store::PlanColumnUpdate(plan, user, {Platform::ColumnOf(&User::AttachmentID)});
  plan.RequireRow();
  return plan;
}

}  // namespace

std::pair<User, Error> GetUserByUsername(std::string_view username, const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return {User{}, err};
  Pg::Params params{Store::Bind(&User::Username, username)};
  auto [user, lookupErr] = Store::SelectFirst<User>(*conn, selectUserByUsername(), params, caller);
  if (lookupErr) return {User{}, lookupErr};
  // The lookup fills only the user's own columns; the picture takes a second query. If that fails,
  // an empty User is returned rather than one without its picture.
  if (auto loadErr =
          Store::LoadBelongsTo(*conn, std::vector<User*>{&user}, &User::Attachment, caller))
    return {User{}, loadErr};
  return {std::move(user), Error{}};
}

// Succeeds when the name is free and fails with "Invalid username" when it is taken. The answer
// holds only for the moment of the query; the Unique flag on the column covers later inserts.
Error CheckUniqueUsername(std::string_view username, const CallSite& caller) {
  auto [conn, err] = Store::Db();
  if (err) return err;
  Pg::Params params{Store::Bind(&User::Username, username)};
  auto [result, countErr] =
      Store::Exec(*conn, Pg::Access::Reads, countUsersByUsername(), params, caller);
  if (countErr) return countErr;
  if (result.Rows() > 0 && result.GetBool(0, 0)) return Error("Invalid username");
  return {};
}

Error CreateUser(User& user, const CallSite& caller) {
  Store::Plan plan = planCreate(user);
  return Store::Write(plan, caller);
}

Error UpdateUser(std::string_view id, User& user, const CallSite& caller) {
  Store::Plan plan = planUpdate(id, user);
  // This one flag picks the SQL and decides whether a second value is bound, which keeps the two
  // in step. With an ID set, the row must match both the given id and the record's ID; if they
  // differ, the read-back finds nothing and the caller gets NotFound.
  bool byRecordId = !user.ID.IsNil();
  Store::Query readBack{selectUserById(byRecordId), {Store::Bind<User>(&User::ID, id)}};
  if (byRecordId) readBack.Params.push_back(Store::BindKey(user));
  auto [conn, err] = Store::Db();
  if (err) return err;
  // Started after the connection is obtained, so the time reported with NotFound leaves out any
  // wait for it.
  double start = Store::NowMs();
  auto [result, runErr] = plan.Run(*conn, caller, &readBack);
  if (runErr) return runErr;
  if (result.Rows() == 0)
    return Store::NotFound(caller, Store::NowMs() - start, *readBack.Sql, readBack.Params);
  // Only the columns are read back: the Attachment the record carries stays.
  Store::DecodeRow(result, 0, 0, user);
  return {};
}

Error UpdateUserPassword(const User& user, const Models::Session& keep, const CallSite& caller) {
  Store::Plan plan = planPassword(user, keep);
  return Store::Write(plan, caller);
}

Error UpdateUserMessageExpiry(const User& user, const CallSite& caller) {
  Store::Plan plan = planMessageExpiry(user);
  return Store::Write(plan, caller);
}

Error UpdateUserAttachment(User& user, const CallSite& caller) {
  Store::Plan plan = planAttachment(user);
  return Store::Write(plan, caller);
}

void Statements::AddUsers(List& list) {
  Add(list, "GetUserByUsername: select users", selectUserByUsername());
  Add(list, "GetUserByUsername: select attachments",
      *Store::SelectIn(Platform::KeyOf<Models::Attachment>(), {"x"}).Sql);
  Add(list, "CheckUniqueUsername", countUsersByUsername());
  User user = Filled<User>();
  user.Attachment = Filled<Models::Attachment>();
  AddPlan(list, "CreateUser", planCreate(user));
  // Filled anew because the plan functions take the record by mutable reference and may change it,
  // as planAttachment does.
  user = Filled<User>();
  user.Attachment = Filled<Models::Attachment>();
  AddPlan(list, "UpdateUser", planUpdate("x", user));
  Add(list, "UpdateUser: commit", Platform::Pg::kCommit);
  Add(list, "UpdateUser: select users", *selectUserById(true));
  // Clearing the ID reaches the other form of the update, whose read-back has a single condition.
  user.ID = {};
  AddPlan(list, "UpdateUser, given no ID", planUpdate("x", user));
  Add(list, "UpdateUser, given no ID: select users", *selectUserById(false));
  AddPlan(list, "UpdateUserPassword", planPassword(Filled<User>(), Filled<Models::Session>()));
  User passwordOnly = Filled<User>();
  // Without the key, planPassword takes its one-column branch, so both forms of the statement are
  // listed.
  passwordOnly.AsymmetricPrivateKey.clear();
  AddPlan(list, "UpdateUserPassword, no private key",
          planPassword(passwordOnly, Filled<Models::Session>()));
  AddPlan(list, "UpdateUserMessageExpiry", planMessageExpiry(Filled<User>()));
  user = Filled<User>();
  user.Attachment = Filled<Models::Attachment>();
  AddPlan(list, "UpdateUserAttachment", planAttachment(user));
}

}  // namespace Database
