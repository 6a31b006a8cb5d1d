/*
 * Stores messages and their message data, and reads messages back with both the data and its
 * attachment filled in. Both reads use one joined SELECT built by selectWithDataAndFile and
 * decoded by decodeWithDataAndFile; the two must agree on the order of the columns. Writes build
 * plans with planData and planMessages, and CreateMessageDataAndMessages sends one of each through
 * Store::WriteBoth. Statements::AddMessages lists its statements from the same helpers.
 */
#include "Database/Operations.hpp"
#include "Database/Statements.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::Message;
using Models::MessageData;
using Platform::Error;

// Messages with each one's message data and that record's attachment, in
// one statement: what the listing and the two loads of the referenced rows
// would read, joined, followed by `tail` (the condition, on alias m). The
// all-zero identifier references nothing, as in the loads.
std::string selectWithDataAndFile(const std::string& tail) {
  using Models::Attachment;
  // Placed in the ON conditions and not in WHERE, so a message with an all-zero reference is still
  // returned, with NULL in the joined columns.
  const std::string none = " <> '00000000-0000-0000-0000-000000000000'";
  const std::string dataRef = Store::Col(&Message::MessageDataID, "m");
  const std::string fileRef = Store::Col(&MessageData::AttachmentID, "d");
  // Columns come as all of m, then all of d, then all of a: decodeWithDataAndFile counts its
  // offsets from this order. The second join reads its reference from d, so a message without data
  // gets no attachment either.
  return "SELECT " + Store::SelectList<Message>("m") + ", " + Store::SelectList<MessageData>("d") +
         ", " + Store::SelectList<Attachment>("a") + " FROM " + Store::Quote(Message::Table) +
         " AS m LEFT JOIN " + Store::Quote(MessageData::Table) + " AS d ON " +
         Store::Col<MessageData>(&MessageData::ID, "d") + " = " + dataRef + " AND " + dataRef +
         none + " LEFT JOIN " + Store::Quote(Attachment::Table) + " AS a ON " +
         Store::Col<Attachment>(&Attachment::ID, "a") + " = " + fileRef + " AND " + fileRef + none +
         tail;
}

const std::string& selectPageByAssociationKey() {
  static const std::string sql = selectWithDataAndFile(
      Store::PageClause(Store::Equals(&Message::AssociationKey, 1, "m"),
                        Store::OrderBy(&Message::CreatedAt, Store::Order::Desc, "m")));
  return sql;
}

const std::string& selectByIds() {
  // The ids travel as one array parameter, so this text is the same for any number of them.
  static const std::string sql = selectWithDataAndFile(
      " WHERE " + Store::Col<Message>(&Message::ID, "m") + " = ANY($1::uuid[])");
  return sql;
}

// One row of selectWithDataAndFile.
void decodeWithDataAndFile(const Pg::Result& result, int i, Message& m) {
  // Were Message to have 6 columns and MessageData 4, the data would start at column 6 and the
  // attachment at 10.
  const int dataAt = static_cast<int>(Store::ColumnNames<Message>().size());
  const int fileAt = dataAt + static_cast<int>(Store::ColumnNames<MessageData>().size());
  Store::DecodeRow(result, i, 0, m);
  // A NULL in the first column of a part means its join found no row, so that column must never be
  // NULL in a stored one. Without data there is no attachment, hence the early return.
  if (result.IsNull(i, dataAt)) return;
  Store::DecodeRow(result, i, dataAt, m.MessageData);
  if (!result.IsNull(i, fileAt)) Store::DecodeRow(result, i, fileAt, m.MessageData.Attachment);
}

// Message data that already exists is left as it is and is no error; planMessages, by contrast,
// fails on a conflict.
Store::Plan planData(MessageData& data) {
  Store::Plan plan;
  Store::PlanInsert<MessageData>(plan, {&data}, Store::Save::Plain, Store::ConflictDoNothing());
  return plan;
}

Store::Plan planMessages(std::vector<Message*> rows) {
  Store::Plan plan;
  Store::PlanInsert<Message>(plan, rows, Store::Save::Full, Store::ConflictFails());
  return plan;
}

}  // namespace

Error CreateMessageData(MessageData& data, const CallSite& caller) {
  Store::Plan plan = planData(data);
  return Store::Write(plan, caller);
}

std::pair<std::vector<Message>, Error> GetMessagesByAssociationKey(std::string_view key,
                                                                   std::int64_t page,
                                                                   const CallSite& caller) {
  return Store::SelectPage<Message>(selectPageByAssociationKey(),
                                    Store::Bind(&Message::AssociationKey, key), page, caller,
                                    decodeWithDataAndFile);
}

std::pair<std::vector<Message>, Error> GetMessagesByIDs(const std::vector<Platform::Uuid>& ids,
                                                        const CallSite& caller) {
  if (ids.empty()) return {std::vector<Message>{}, Error{}};
  auto [conn, err] = Store::Db();
  if (err) return {std::vector<Message>{}, err};
  Pg::Params each;
  each.reserve(ids.size());
  for (const auto& id : ids) each.push_back(Pg::Id(id));
  // These point at the elements built above, so that vector is finished first and must stay alive
  // and unchanged until ArrayOf has run.
  std::vector<const Pg::Param*> all;
  for (const auto& p : each) all.push_back(&p);
  auto [result, loadErr] =
      Store::Exec(*conn, Pg::Access::Reads, selectByIds(), {Store::ArrayOf(all)}, caller);
  if (loadErr) return {std::vector<Message>{}, loadErr};
  // Sized by the answer, not by ids: an id without a row is left out, a repeated one gives one
  // row, and the order is the database's.
  std::vector<Message> rows(static_cast<std::size_t>(result.Rows()));
  for (int i = 0; i < result.Rows(); ++i)
    decodeWithDataAndFile(result, i, rows[static_cast<std::size_t>(i)]);
  return {std::move(rows), Error{}};
}

Error CreateMessage(Message& message, const CallSite& caller) {
  Store::Plan plan = planMessages({&message});
  return Store::Write(plan, caller);
}

Error CreateMessages(std::vector<Message>& messages, const CallSite& caller) {
  if (messages.empty()) return Store::EmptyList();
  Store::Plan plan = planMessages(Store::Pointers(messages));
  return Store::Write(plan, caller);
}

Error CreateMessageDataAndMessages(MessageData& data, std::vector<Message>& messages,
                                   const CallSite& caller) {
  // Without messages the data is still written, and the empty-list error follows only then, so
  // that error does not mean nothing was stored.
  if (messages.empty()) {
    if (auto err = CreateMessageData(data, caller)) return err;
    return Store::EmptyList();
  }
  Store::Plan first = planData(data);
  Store::Plan second = planMessages(Store::Pointers(messages));
  return Store::WriteBoth(first, second, caller);
}

void Statements::AddMessages(List& list) {
  Add(list, "GetMessagesByAssociationKey", selectPageByAssociationKey());
  Add(list, "GetMessagesByIDs", selectByIds());
  MessageData data = Filled<MessageData>();
  data.ID = {};
  data.Attachment = Filled<Models::Attachment>();
  AddPlan(list, "CreateMessageData", planData(data));
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, Store::kMaxListedRows + 1}) {
    std::vector<Message> messages(n, Filled<Message>());
    for (auto& m : messages) m.ID = {};
    // Only the first message carries data and an attachment, so longer lists mix rows with and
    // without them.
    messages.front().MessageData = Filled<MessageData>();
    messages.front().MessageData.ID = {};
    messages.front().MessageData.Attachment = Filled<Models::Attachment>();
    AddPlan(list, n == 1 ? "CreateMessage" : "CreateMessages, " + Count(n, "row"),
            planMessages(Store::Pointers(messages)));
  }
  // The message data, a commit, then the messages (the second carries no
  // message data of its own): one segment of two transactions.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, Store::kMaxListedRows + 1}) {
    std::string name = "CreateMessageDataAndMessages, " + Count(n, "row");
    MessageData shared = Filled<MessageData>();
    shared.ID = {};
    AddPlan(list, name, planData(shared));
    Add(list, name + ": commit", Platform::Pg::kCommitUnflushed);
    std::vector<Message> messages(n, Filled<Message>());
    for (auto& m : messages) m.ID = {};
    AddPlan(list, name, planMessages(Store::Pointers(messages)));
  }
}

}  // namespace Database
