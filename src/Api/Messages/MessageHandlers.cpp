// The message handlers: posting a batch of messages and paging through the
// messages filed under one association key.
#include "Api/Messages/MessageHandlers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "Api/Params.hpp"
#include "Api/Replies.hpp"
#include "Attachments/Upload.hpp"
#include "Database/Operations.hpp"
#include "Models/Models.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Time.hpp"
#include "Platform/Url.hpp"
#include "Platform/Uuid.hpp"

namespace Messages {

namespace {

// One element of a posted batch: the shared content and the per-member
// copies.
struct rawMessageData {
  Models::MessageData MessageData;
  std::vector<Models::Message> Message;

  static constexpr auto Fields() {
    using Platform::Column;
    return std::tuple{
        Column(&rawMessageData::MessageData, "", "message_data"),
        Column(&rawMessageData::Message, "", "message"),
    };
  }
};

// An attachment id from the body is never used: the store keeps an existing
// attachment of that id as it is and links to it, so a fresh file would be
// lost behind another user's row. An attachment given with an id still
// counts as given, so it gets a row of its own under a freshly drawn id.
bool freshAttachment(Models::MessageData& data) {
  Platform::Uuid& id = data.Attachment.ID;
  if (id.IsNil()) return true;
  auto [fresh, err] = Platform::Uuid::NewRandom();
  if (err) return false;
  id = fresh;
  return true;
}

// Stores one element: its file (attachment messages), its message data, then
// its messages. The first failure ends it with what was stored so far left
// in place.
bool storeElement(rawMessageData& element) {
  Models::MessageData& data = element.MessageData;
  if (!freshAttachment(data)) return false;
  if (data.Data.empty()) {
    // An empty "data" decodes to no bytes and still gets its (empty) file.
    if (!Attachments::StoreUpload(data.Attachment)) return false;
  }

  for (auto& message : element.Message) {
    if (!freshAttachment(message.MessageData)) return false;
    message.Expiry = {};
    if (auto expiry = Platform::Time::ParseUtcTimestamp(message.ExpiryRaw))
      message.Expiry = {*expiry, true};
  }

  return !Database::CreateMessageDataAndMessages(data, element.Message);
}

}  // namespace

void CreateMessage(ResponseWriter& w, Request& r) {
  std::vector<rawMessageData> elements;
  if (!Platform::Json::DecodeFirst(r.Body, elements)) return Api::ServerError(w);
  // No transaction around the batch: earlier elements stay when one fails.
  for (auto& element : elements) {
    if (!storeElement(element)) return Api::ServerError(w);
  }
  Api::EmptyReply(w, 204);
}

void MessageList(ResponseWriter& w, Request& r) {
  auto key = Api::PathValue(r, Api::kAssociationKey);
  if (!key) return Api::NotFound(w);
  const auto query = Platform::Url::Values::Parse(r.RawQuery);
  const std::int64_t page = Api::ParsePage(query.Get("page"));

  auto [messages, err] = Database::GetMessagesByAssociationKey(*key, page);
  if (err) return Api::ServerError(w);
  for (auto& message : messages) AsListed(message);
  if (!Api::JsonReply(w, messages)) Api::ServerError(w);
}

void AsListed(Models::Message& message) {
  Models::MessageData& data = message.MessageData;
  if (data.AttachmentID) data.Attachment.ImageLink = data.Attachment.FilePath;
}

}  // namespace Messages
