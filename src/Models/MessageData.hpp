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

  // Stored message data (and its attachment) is never overwritten by a save
  // of a record it belongs to. Its insertion refuses two rows of one id
  // itself, as it skips rows that clash (ON CONFLICT DO NOTHING), under
  // which the database would silently keep only the first.
  static constexpr bool SavedPlainOnly = true;
  static constexpr bool RefusesDuplicateIds = true;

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
