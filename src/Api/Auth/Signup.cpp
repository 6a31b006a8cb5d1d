#include <string_view>

#include "Api/Auth/AccountHandlers.hpp"
#include "Api/Replies.hpp"
#include "Config/Constants.hpp"
#include "Database/Operations.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Passwords.hpp"

namespace Auth {

void Signup(ResponseWriter& w, Request& r) {
  if (Platform::HashingBusy()) return Api::BusyReply(w);
  auto invalid = [&w] { Api::ErrorReply(w, 422, "Invalid Data"); };

  Models::User user;
  if (!Platform::Json::DecodeFirst(r.Body, user)) return invalid();
  for (const std::string* field :
       {&user.Username, &user.Password, &user.ConfirmPassword, &user.AsymmetricPrivateKey,
        &user.AsymmetricPublicKey, &user.SymmetricKey})
    if (field->empty()) return invalid();
  if (user.Password != user.ConfirmPassword) return invalid();
  // bcrypt's C interface would stop at the NUL and hash a shorter password.
  if (!Platform::CanHashPassword(user.Password)) return invalid();
  if (!Database::CheckUniqueUsername(user.Username).ok()) return invalid();

  auto [hash, hashErr] = Platform::HashPassword(user.Password, Config::kPasswordCost);
  if (hashErr) return Api::ServerError(w);
  user.Password = std::move(hash);
  user.ConfirmPassword.clear();

  // A new account never has a picture, and a signup writes only its users
  // row, whatever the body said.
  user.AttachmentID.reset();
  user.Attachment = Models::Attachment{};

  if (!Database::CreateUser(user).ok()) return Api::ServerError(w);
  Api::EmptyReply(w, 204);
}

}  // namespace Auth
