// One recipient's copy of a message, filed under that recipient's
// association key.
#pragma once

#include "Models/MessageData.hpp"
#include "Platform/Time.hpp"

namespace Models {

struct Message : Base {
  // Not optional: the all-zero value is written when not set, which no
  // message_data row has.
  Platform::Uuid MessageDataID;
  Models::MessageData MessageData;
  std::string SymmetricKey;
  std::string AssociationKey;
  std::string ExpiryRaw;      // the expiry as the client sent it
  Platform::NullTime Expiry;  // that text as parsed by the handler
  Platform::Time CreatedAt;

  static constexpr std::string_view Table = "messages";
  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<Message>(&Message::ID),
        Column(&Message::MessageDataID, "message_data_id", "message_data_id"),
        BelongsTo(&Message::MessageData, "message_data", &Message::MessageDataID,
                  "fk_messages_message_data"),
        Column(&Message::SymmetricKey, "symmetric_key", "symmetric_key", NotNull | Secret),
        Column(&Message::AssociationKey, "association_key", "association_key", NotNull),
        Column(&Message::ExpiryRaw, "expiry_raw", "expiry"),
        Column(&Message::Expiry, "expiry", "-"),
        Column(&Message::CreatedAt, "created_at", "created_at", NotNull | CreationTime),
    };
  }
  // The messages of an association key are listed newest first.
  static constexpr auto Indexes() {
    using namespace Platform;
    return std::tuple{Index(&Message::AssociationKey, Desc(&Message::CreatedAt))};
  }
};

}  // namespace Models
