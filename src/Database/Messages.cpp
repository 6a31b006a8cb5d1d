/*
 * Stores message data and messages, and lists the messages of an association key page by page. The
 * listing runs up to three steps on one connection: the messages, then their message data, then
 * the attachments of that data. The create functions only plan an insert and write it, without
 * adding notices.
 */
#include "Database/Operations.hpp"
#include "Database/Store.hpp"

namespace Database {

namespace {

namespace Pg = Platform::Pg;
using Models::Message;
using Models::MessageData;
using Platform::Error;

const std::string& selectMessagesByAssociationKey() {
  // Parameter 1 is the key, and the 2 matches the place of the offset in the parameter list built
  // by the listing function.
  static const std::string sql =
      Store::ListSql<Message>("\"association_key\" = $1", "\"created_at\" DESC", 2);
  return sql;
}

}  // namespace

Error CreateMessageData(MessageData& data, const Where& where) {
  Store::Plan plan;
  Store::PlanInsert<MessageData>(plan, {&data}, Store::Save::Plain, Store::ConflictDoNothing());
  return Store::Write(plan, where);
}

std::pair<std::vector<Message>, Error> GetMessagesByAssociationKey(std::string_view key,
                                                                   std::int64_t page,
                                                                   const Where& where) {
  auto offset = Store::PageOffset(page);
  // A page that has no offset counts as an empty page, not an error, and needs no connection.
  if (!offset) return {std::vector<Message>{}, Error{}};
  auto [conn, err] = Store::Db();
  if (err) return {std::vector<Message>{}, err};
  Pg::Params params{Store::Bind<Message>("association_key", key),
                    Pg::Text(std::to_string(*offset))};
  auto [messages, listErr] =
      Store::SelectAll<Message>(*conn, selectMessagesByAssociationKey(), params, where);
  // Covers both a failed query and an empty page; neither has relations to load.
  if (listErr || messages.empty()) return {std::move(messages), listErr};
  auto rows = Store::Pointers(messages);
  if (auto loadErr = Store::LoadBelongsTo(*conn, rows, &Message::MessageData, where))
    return {std::vector<Message>{}, loadErr};
  // The one nested relation an operation names: each message data's file.
  std::vector<MessageData*> data;
  data.reserve(messages.size());
  // The pointers lead to the MessageData held inside each message, so attachments land directly in
  // the result. This must follow the load above, which fills in the references to them.
  for (auto& m : messages) data.push_back(&m.MessageData);
  if (auto loadErr = Store::LoadBelongsTo(*conn, data, &MessageData::Attachment, where))
    return {std::vector<Message>{}, loadErr};
  return {std::move(messages), Error{}};
}

Error CreateMessage(Message& message, const Where& where) {
  Store::Plan plan;
  Store::PlanInsert<Message>(plan, {&message}, Store::Save::Full, Store::ConflictFails());
  return Store::Write(plan, where);
}

Error CreateMessages(std::vector<Message>& messages, const Where& where) {
  // Nothing to insert is reported as an error, before planning.
  if (messages.empty()) return Store::EmptyList();
  Store::Plan plan;
  Store::PlanInsert<Message>(plan, Store::Pointers(messages), Store::Save::Full,
                             Store::ConflictFails());
  return Store::Write(plan, where);
}

}  // namespace Database
