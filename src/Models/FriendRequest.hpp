// One side of a friend request or friendship, filed under one user.
#pragma once

#include "Models/User.hpp"
#include "Platform/Time.hpp"

namespace Models {

struct FriendRequest : Base {
  Platform::Uuid UserID;  // the user under whom the entry is filed and listed
  Models::User User;
  std::string FriendID;  // the other party, as the client encoded it
  std::string FriendUsername;
  std::string FriendImagePath;
  std::string FriendPublicAsymmetricKey;
  std::string SymmetricKey;
  Platform::NullTime AcceptedAt;  // not valid while pending
  Platform::Time CreatedAt;

  static constexpr std::string_view Table = "friend_requests";
  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<FriendRequest>(&FriendRequest::ID),
        Column(&FriendRequest::UserID, "user_id", "user_id", NotNull),
        BelongsTo(&FriendRequest::User, "user", &FriendRequest::UserID, "fk_friend_requests_user"),
        Column(&FriendRequest::FriendID, "friend_id", "friend_id", NotNull),
        Column(&FriendRequest::FriendUsername, "friend_username", "friend_username"),
        Column(&FriendRequest::FriendImagePath, "friend_image_path", "friend_image_path"),
        Column(&FriendRequest::FriendPublicAsymmetricKey, "friend_public_asymmetric_key",
               "asymmetric_public_key"),
        Column(&FriendRequest::SymmetricKey, "symmetric_key", "symmetric_key", NotNull | Secret),
        Column(&FriendRequest::AcceptedAt, "accepted_at", "accepted_at"),
        Column(&FriendRequest::CreatedAt, "created_at", "created_at", NotNull | CreationTime),
    };
  }
  // A user's requests are listed newest first.
  static constexpr auto Indexes() {
    using namespace Platform;
    return std::tuple{Index(&FriendRequest::UserID, Desc(&FriendRequest::CreatedAt))};
  }
};

}  // namespace Models
