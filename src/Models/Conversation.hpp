// A conversation and its members. The two records refer to each other, so
// they are declared together.
#pragma once

#include <optional>
#include <vector>

#include "Models/Attachment.hpp"
#include "Models/MessageExpiry.hpp"

namespace Models {

struct ConversationDetailUser;

// A conversation, shared by its members.
struct ConversationDetail : Base {
  std::string Name;                                          // encrypted
  std::optional<std::vector<ConversationDetailUser>> Users;  // the members
  std::string TwoUser;                         // encrypted flag telling a two-person conversation
  std::optional<Platform::Uuid> AttachmentID;  // the conversation picture
  Models::Attachment Attachment;
  Models::MessageExpiry MessageExpiryDefault;
  std::string MessageExpiry;  // replies only: the text of MessageExpiryDefault

  static constexpr std::string_view Table = "conversation_details";
  static constexpr auto Fields();
};

// A member of a conversation.
struct ConversationDetailUser : Base {
  Platform::Uuid ConversationDetailID;
  Models::ConversationDetail ConversationDetail;  // never loaded by the store
  std::string UserID;                             // the member's user, as the client encoded it
  std::string Username;
  std::string Admin;
  std::string AssociationKey;
  std::string PublicKey;

  static constexpr std::string_view Table = "conversation_detail_users";
  static constexpr auto Fields() {
    using namespace Platform;
    using R = ConversationDetailUser;
    return std::tuple{
        IdColumn<R>(&R::ID),
        Column(&R::ConversationDetailID, "conversation_detail_id", "conversation_detail_id",
               NotNull),
        BelongsTo(&R::ConversationDetail, "conversation", &R::ConversationDetailID),
        Column(&R::UserID, "user_id", "user_id", NotNull),
        Column(&R::Username, "username", "username", NotNull),
        Column(&R::Admin, "admin", "admin", NotNull),
        Column(&R::AssociationKey, "association_key", "association_key", NotNull),
        Column(&R::PublicKey, "public_key", "public_key", NotNull),
    };
  }
  // The members of a conversation are loaded by it.
  static constexpr auto Indexes() {
    using namespace Platform;
    return std::tuple{Index(&ConversationDetailUser::ConversationDetailID)};
  }
};

constexpr auto ConversationDetail::Fields() {
  using namespace Platform;
  using R = ConversationDetail;
  return std::tuple{
      IdColumn<R>(&R::ID),
      Column(&R::Name, "name", "name", NotNull),
      HasMany(&R::Users, "users", &ConversationDetailUser::ConversationDetailID,
              "fk_conversation_details_users"),
      Column(&R::TwoUser, "two_user", "two_user", NotNull),
      Column(&R::AttachmentID, "attachment_id", "attachment_id"),
      BelongsTo(&R::Attachment, "attachment", &R::AttachmentID,
                "fk_conversation_details_attachment"),
      Column(&R::MessageExpiryDefault, "message_expiry_default", "-", NoFlags, "no_expiry"),
      Column(&R::MessageExpiry, "", "message_expiry"),
  };
}

}  // namespace Models
