// A user's own entry for a conversation.
#pragma once

#include "Models/User.hpp"
#include "Platform/Time.hpp"

namespace Models {

struct UserConversation : Base {
  Platform::Uuid UserID;             // the owning user; entries are listed by it
  Models::User User;                 // never loaded by the store
  std::string ConversationDetailID;  // as the client encoded it; not a reference
  std::string Admin;
  std::string SymmetricKey;
  Platform::Time CreatedAt;

  static constexpr std::string_view Table = "user_conversations";
  static constexpr auto Fields() {
    using namespace Platform;
    using R = UserConversation;
    return std::tuple{
        IdColumn<R>(&R::ID),
        Column(&R::UserID, "user_id", "user_id", NotNull),
        BelongsTo(&R::User, "user", &R::UserID, "fk_user_conversations_user"),
        Column(&R::ConversationDetailID, "conversation_detail_id", "conversation_detail_id",
               NotNull),
        Column(&R::Admin, "admin", "admin", NotNull),
        Column(&R::SymmetricKey, "symmetric_key", "symmetric_key", NotNull | Secret),
        Column(&R::CreatedAt, "created_at", "created_at", NotNull | CreationTime),
    };
  }
  // A user's entries are listed newest first.
  static constexpr auto Indexes() {
    using namespace Platform;
    return std::tuple{Index(&UserConversation::UserID, Desc(&UserConversation::CreatedAt))};
  }
};

}  // namespace Models
