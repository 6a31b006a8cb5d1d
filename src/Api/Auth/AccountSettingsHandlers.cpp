// The account settings: password, default message expiry, profile picture.
// Each takes the user that came with the session the middleware accepted and
// writes only the columns it changes: that user was loaded before the
// request's body was read, and a whole row written back from it would undo
// a setting another request changed meanwhile.
#include <string>
#include <tuple>

#include "Api/Auth/AccountHandlers.hpp"
#include "Api/Auth/SessionCookie.hpp"
#include "Api/Params.hpp"
#include "Api/Replies.hpp"
#include "Attachments/Upload.hpp"
#include "Config/Constants.hpp"
#include "Database/Operations.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Passwords.hpp"

namespace Auth {

namespace {

struct rawChangePassword {
  std::string OldPassword;
  std::string NewPassword;
  std::string NewPasswordConfirm;
  std::string PrivateKey;

  static constexpr auto Fields() {
    using Platform::Column;
    using R = rawChangePassword;
    return std::tuple{
        Column(&R::OldPassword, "", "old_password"),
        Column(&R::NewPassword, "", "new_password"),
        Column(&R::NewPasswordConfirm, "", "new_password_confirm"),
        Column(&R::PrivateKey, "", "private_key"),
    };
  }
};

}  // namespace

void ChangePassword(ResponseWriter& w, Request& r) {
  const Models::Session* current = CurrentSession(r);
  // Only reachable without a session the middleware accepted.
  if (current == nullptr) return Api::ErrorReply(w, 401, "Forbidden");
  Models::Session session = *current;
  Models::User& user = session.User;

  rawChangePassword body;
  if (!Platform::Json::DecodeWhole(r.Body, body)) return Api::ServerError(w);
  if (!Platform::CheckPasswordHash(body.OldPassword, user.Password))
    return Api::ErrorReply(w, 403, "Invalid Current Password");
  if (body.NewPassword != body.NewPasswordConfirm)
    return Api::ErrorReply(w, 422, "Invalid New Password");

  auto [hash, hashErr] = Platform::HashPassword(body.NewPassword, Config::kPasswordCost);
  if (hashErr) return Api::ServerError(w);
  user.Password = std::move(hash);
  // No "private_key" keeps the stored one.
  user.AsymmetricPrivateKey = std::move(body.PrivateKey);

  // Whoever else holds a session of this account, one stolen with the old
  // password too, is logged out with the change.
  if (!Database::UpdateUserPassword(user, session).ok()) return Api::ServerError(w);
  Api::EmptyReply(w, 204);
}

void ChangeUserMessageExpiry(ResponseWriter& w, Request& r) {
  const Models::Session* session = CurrentSession(r);

  Api::rawChangeMessageExpiry body;
  if (!Platform::Json::DecodeWhole(r.Body, body)) return Api::ServerError(w);
  Models::MessageExpiry expiry;
  if (expiry.Scan(body.MessageExpiry)) return Api::ErrorReply(w, 422, "Error");
  // Without a session there is no account to write to.
  if (session == nullptr) return Api::ServerError(w);

  Models::User user = session->User;
  user.MessageExpiryDefault = expiry;
  if (!Database::UpdateUserMessageExpiry(user).ok()) return Api::ServerError(w);
  Api::EmptyReply(w, 204);
}

void AddProfileImage(ResponseWriter& w, Request& r) {
  const Models::Session* session = CurrentSession(r);

  Models::Attachment picture;
  if (!Platform::Json::DecodeFirst(r.Body, picture)) return Api::ServerError(w);
  if (picture.Data.empty()) return Api::ServerError(w);
  // Checked before the file is written, so a gone session leaves no file;
  // the reply is the same as for bad data.
  if (session == nullptr) return Api::ServerError(w);
  // A fresh row every time (StoreUpload drops an id from the body).
  if (!Attachments::StoreUpload(picture)) return Api::ServerError(w);
  Models::User user = session->User;
  user.Attachment = std::move(picture);
  if (!Database::UpdateUserAttachment(user).ok()) return Api::ServerError(w);
  Api::EmptyReply(w, 204);
}

}  // namespace Auth
