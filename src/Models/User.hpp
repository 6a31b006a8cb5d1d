// An account.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Models/Attachment.hpp"
#include "Models/MessageExpiry.hpp"

namespace Models {

struct User : Base {
  std::string Username;  // compared byte for byte
  std::string Password;  // the password in requests; its bcrypt hash when stored
  std::string ConfirmPassword;  // signup only
  std::string Email;
  std::string AsymmetricPrivateKey;
  std::string AsymmetricPublicKey;
  std::string SymmetricKey;
  std::optional<Platform::Uuid> AttachmentID;  // the profile picture
  Models::Attachment Attachment;
  Models::MessageExpiry MessageExpiryDefault;

  // Removes `username` and `email` from `columns` unless `values` holds a
  // non-empty, different value for them (UpdateUser passes the record itself
  // as both, so neither is ever written by an update).
  void BeforeUpdate(const User& values, std::vector<std::string_view>& columns) const;

  // Saved along with another record, a user is only inserted when missing,
  // whatever the write asks: a nested account must never overwrite one.
  static constexpr bool SavedPlainOnly = true;

  static constexpr std::string_view Table = "users";
  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<User>(&User::ID),
        Column(&User::Username, "username", "username", NotNull | Unique),
        Column(&User::Password, "password", "password", NotNull | Secret),
        Column(&User::ConfirmPassword, "", "confirm_password", Secret),
        Column(&User::Email, "email", "email"),
        Column(&User::AsymmetricPrivateKey, "asymmetric_private_key", "asymmetric_private_key",
               NotNull | Secret),
        Column(&User::AsymmetricPublicKey, "asymmetric_public_key", "asymmetric_public_key",
               NotNull),
        Column(&User::SymmetricKey, "symmetric_key", "symmetric_key", NotNull | Secret),
        Column(&User::AttachmentID, "attachment_id", "attachment_id"),
        BelongsTo(&User::Attachment, "attachment", &User::AttachmentID, "fk_users_attachment"),
        Column(&User::MessageExpiryDefault, "message_expiry_default", "-", NoFlags, "no_expiry"),
    };
  }
};

}  // namespace Models
