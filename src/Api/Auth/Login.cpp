/*
 * Exchanges a username and password for a session. The body is decoded, the password checked
 * against the stored hash, and a random token made: the cookie carries the token, while the
 * database gets only the ID that SessionID derives from it. Failures from decoding up to storing
 * the session share one 401, so a client can't tell an unknown name from a wrong password. The
 * session is stored before the cookie is added, so no cookie is sent for a session that failed to
 * save.
 */
#include <string>
#include <tuple>

#include "Api/Auth/AccountHandlers.hpp"
#include "Api/Auth/SessionCookie.hpp"
#include "Api/Replies.hpp"
#include "Config/Constants.hpp"
#include "Config/Settings.hpp"
#include "Database/Operations.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Auth {

namespace {

struct credentials {
  std::string Username;
  std::string Password;

  static constexpr auto Fields() {
    return std::tuple{
        Platform::Column(&credentials::Username, "", "username"),
        Platform::Column(&credentials::Password, "", "password"),
    };
  }
};

struct loginResponse {
  std::string UserID;
  std::string Username;
  std::string AsymmetricPublicKey;
  std::string AsymmetricPrivateKey;
  std::string SymmetricKey;
  std::string MessageExpiryDefault;
  std::string ImageLink;

  static constexpr auto Fields() {
    using Platform::Column;
    using R = loginResponse;
    return std::tuple{
        Column(&R::UserID, "", "user_id"),
        Column(&R::Username, "", "username"),
        Column(&R::AsymmetricPublicKey, "", "asymmetric_public_key"),
        Column(&R::AsymmetricPrivateKey, "", "asymmetric_private_key"),
        Column(&R::SymmetricKey, "", "symmetric_key"),
        Column(&R::MessageExpiryDefault, "", "message_expiry_default"),
        Column(&R::ImageLink, "", "image_link"),
    };
  }
};

// A cost-14 hash of a random text nobody knows: a name that no account has
// is verified against it, so the reply takes as long as for a wrong
// password. Made on first need; empty if that fails, which still never
// matches.
const std::string& dummyHash() {
  // The initializer runs once, and threads that arrive meanwhile wait for it. The first unknown
  // name therefore pays for making this hash as well as for checking against it.
  static const std::string hash = [] {
    auto [a, errA] = Platform::Uuid::NewRandom();
    auto [b, errB] = Platform::Uuid::NewRandom();
    if (errA || errB) return std::string();
    return Platform::HashPassword(a.String() + b.String(), Config::kPasswordCost).first;
  }();
  return hash;
}

}  // namespace

void Login(ResponseWriter& w, Request& r) {
  // Comes before the body is decoded and the database asked, so a login refused under load costs
  // almost nothing.
  if (Platform::HashingBusy()) return Api::BusyReply(w);
  auto unauthorized = [&w] { Api::ErrorReply(w, 401, "Unauthorized"); };

  credentials creds;
  if (!Platform::Json::DecodeFirst(r.Body, creds)) return unauthorized();

  auto [user, err] = Database::GetUserByUsername(creds.Username);
  // The outcome of the dummy check is discarded: it is run only for the time it takes.
  if (err) {
    (void)Platform::CheckPasswordHash(creds.Password, dummyHash());
    return unauthorized();
  }
  if (!Platform::CheckPasswordHash(creds.Password, user.Password)) return unauthorized();

  auto [token, tokenErr] = Platform::Uuid::NewRandom();
  if (tokenErr) return unauthorized();
  // The stored session and the cookie share this one value, so both end at the same moment.
  const Platform::Time expiry = Platform::Time::Now().AddSeconds(Config::kSessionLifetime.count());
  Models::Session session;
  // CheckCookie derives the ID from the cookie's token in the same way to find this row.
  session.ID = SessionID(token);
  session.UserID = user.ID;
  session.Expiry = expiry;
  if (!Database::CreateSession(session).ok()) return unauthorized();

  std::string cookie = std::string(kSessionCookie) + "=" + token.String() +
                       "; Expires=" + expiry.HttpDate() + "; HttpOnly; SameSite=Lax";
  // Browsers don't send a Secure cookie over plain HTTP, so the attribute depends on the settings.
  if (Config::CurrentSettings().CookieSecure) cookie += "; Secure";
  w.Header().Add("Set-Cookie", cookie);

  loginResponse reply{
      .UserID = user.ID.String(),
      .Username = user.Username,
      .AsymmetricPublicKey = user.AsymmetricPublicKey,
      .AsymmetricPrivateKey = user.AsymmetricPrivateKey,
      .SymmetricKey = user.SymmetricKey,
      .MessageExpiryDefault = user.MessageExpiryDefault.Value(),
      .ImageLink = user.AttachmentID ? user.Attachment.FilePath : std::string(),
  };
  if (!Api::JsonReply(w, reply)) Api::ServerError(w);
}

}  // namespace Auth
