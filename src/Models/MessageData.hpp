// The content of a message, shared by its per-recipient Message rows.
#pragma once

#include <optional>

#include "Models/Attachment.hpp"

namespace Models {

struct MessageData : Base {
  std::string Data;  // the encrypted content
  std::optional<Platform::Uuid> AttachmentID;
  Models::Attachment Attachment;
  std::string SenderID;  // as the client encoded it
  std::string SymmetricKey;

  static constexpr std::string_view Table = "message_data";
  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<MessageData>(&MessageData::ID),
        Column(&MessageData::Data, "data", "data"),
        Column(&MessageData::AttachmentID, "attachment_id", "attachment_id"),
        BelongsTo(&MessageData::Attachment, "attachment", &MessageData::AttachmentID,
                  "fk_message_data_attachment"),
        Column(&MessageData::SenderID, "sender_id", "sender_id", NotNull),
        Column(&MessageData::SymmetricKey, "symmetric_key", "symmetric_key", NotNull | Secret),
    };
  }
};

}  // namespace Models
