#include "Database/Operations.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::Message;
using Models::MessageData;
using Platform::Error;

// A page of messages with each one's message data and that record's
// attachment, in one statement: what the listing and the two loads of the
// referenced rows would read, joined. The all-zero identifier references
// nothing, as in the loads.
const std::string& selectPageByAssociationKey() {
  static const std::string sql = [] {
    using Models::Attachment;
    const std::string none = " <> '00000000-0000-0000-0000-000000000000'";
    const std::string dataRef = Store::Col(&Message::MessageDataID, "m");
    const std::string fileRef = Store::Col(&MessageData::AttachmentID, "d");
    return "SELECT " + Store::SelectList<Message>("m") + ", " +
           Store::SelectList<MessageData>("d") + ", " + Store::SelectList<Attachment>("a") +
           " FROM " + Store::Quote(Message::Table) + " AS m LEFT JOIN " +
           Store::Quote(MessageData::Table) + " AS d ON " +
           Store::Col<MessageData>(&MessageData::ID, "d") + " = " + dataRef + " AND " + dataRef +
           none + " LEFT JOIN " + Store::Quote(Attachment::Table) + " AS a ON " +
           Store::Col<Attachment>(&Attachment::ID, "a") + " = " + fileRef + " AND " + fileRef +
           none +
           Store::PageClause(Store::Equals(&Message::AssociationKey, 1, "m"),
                             Store::OrderBy(&Message::CreatedAt, Store::Order::Desc, "m"));
  }();
  return sql;
}

}  // namespace

Error CreateMessageData(MessageData& data, const CallSite& caller) {
  Store::Plan plan;
  Store::PlanInsert<MessageData>(plan, {&data}, Store::Save::Plain, Store::ConflictDoNothing());
  return Store::Write(plan, caller);
}

std::pair<std::vector<Message>, Error> GetMessagesByAssociationKey(std::string_view key,
                                                                   std::int64_t page,
                                                                   const CallSite& caller) {
  const int dataAt = static_cast<int>(Store::ColumnNames<Message>().size());
  const int fileAt = dataAt + static_cast<int>(Store::ColumnNames<MessageData>().size());
  return Store::SelectPage<Message>(
      selectPageByAssociationKey(), Store::Bind(&Message::AssociationKey, key), page, caller,
      [&](const Pg::Result& result, int i, Message& m) {
        Store::DecodeRow(result, i, 0, m);
        if (result.IsNull(i, dataAt)) return;
        Store::DecodeRow(result, i, dataAt, m.MessageData);
        if (!result.IsNull(i, fileAt))
          Store::DecodeRow(result, i, fileAt, m.MessageData.Attachment);
      });
}

Error CreateMessage(Message& message, const CallSite& caller) {
  Store::Plan plan;
  Store::PlanInsert<Message>(plan, {&message}, Store::Save::Full, Store::ConflictFails());
  return Store::Write(plan, caller);
}

Error CreateMessages(std::vector<Message>& messages, const CallSite& caller) {
  if (messages.empty()) return Store::EmptyList();
  Store::Plan plan;
  Store::PlanInsert<Message>(plan, Store::Pointers(messages), Store::Save::Full,
                             Store::ConflictFails());
  return Store::Write(plan, caller);
}

Error CreateMessageDataAndMessages(MessageData& data, std::vector<Message>& messages,
                                   const CallSite& caller) {
  if (messages.empty()) {
    if (auto err = CreateMessageData(data, caller)) return err;
    return Store::EmptyList();
  }
  Store::Plan first;
  Store::PlanInsert<MessageData>(first, {&data}, Store::Save::Plain, Store::ConflictDoNothing());
  Store::Plan second;
  Store::PlanInsert<Message>(second, Store::Pointers(messages), Store::Save::Full,
                             Store::ConflictFails());
  return Store::WriteBoth(first, second, caller);
}

}  // namespace Database
