#include "Api/Users/SearchUsers.hpp"

#include <string>
#include <vector>

#include "Api/Replies.hpp"
#include "Database/Operations.hpp"
#include "Models/User.hpp"
#include "Platform/Url.hpp"

namespace Users {

void SearchUsers(Platform::Http::ResponseWriter& w, Platform::Http::Request& r) {
  const auto query = Platform::Url::Values::Parse(r.RawQuery);
  // Exactly one name: a repeated parameter is not guessed at.
  const std::vector<std::string>* names = query.All("username");
  if (names == nullptr || names->size() != 1) {
    Api::NotFound(w);
    return;
  }
  auto [user, err] = Database::GetUserByUsername(names->front());
  if (err) {
    Api::NotFound(w);
    return;
  }
  user.Password.clear();
  user.ConfirmPassword.clear();
  user.AsymmetricPrivateKey.clear();
  // A user record holds no timestamp, so encoding cannot fail; should it
  // ever, the reply is still a designed one.
  if (!Api::JsonReply(w, user)) Api::ServerError(w);
}

}  // namespace Users
