#include <string_view>

#include "Api/Auth/Auth.hpp"
#include "Api/Auth/Passwords.hpp"
#include "Api/Replies.hpp"
#include "Database/Operations.hpp"
#include "Platform/Json/Json.hpp"

namespace Auth {

void Signup(ResponseWriter& w, Request& r) {
  if (HashingBusy()) return Api::BusyReply(w);
  auto invalid = [&w] { Api::ErrorReply(w, 422, "Invalid Data"); };

  Models::User user;
  if (!Platform::Json::DecodeFirst(r.Body, user)) return invalid();
  for (const std::string* field :
       {&user.Username, &user.Password, &user.ConfirmPassword, &user.AsymmetricPrivateKey,
        &user.AsymmetricPublicKey, &user.SymmetricKey})
    if (field->empty()) return invalid();
  if (user.Password != user.ConfirmPassword) return invalid();
  // bcrypt's C interface would stop at the NUL and hash a shorter password.
  if (!Auth::CanHashPassword(user.Password)) return invalid();
  if (Database::CheckUniqueUsername(user.Username)) return invalid();

  auto [hash, hashErr] = HashPassword(user.Password);
  if (hashErr) return Api::ErrorReply(w, 500, "Error");
  user.Password = std::move(hash);
  user.ConfirmPassword.clear();

  // A new account never has a picture, and a signup writes only its users
  // row, whatever the body said.
  user.AttachmentID.reset();
  user.Attachment = Models::Attachment{};

  if (Database::CreateUser(user)) return Api::ErrorReply(w, 500, "Error");
  Api::EmptyReply(w, 204);
}

}  // namespace Auth
