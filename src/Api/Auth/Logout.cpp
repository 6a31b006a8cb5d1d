#include <string>

#include "Api/Auth/AccountHandlers.hpp"
#include "Api/Auth/SessionCookie.hpp"
#include "Api/Replies.hpp"
#include "Database/Operations.hpp"
#include "Platform/Log.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Auth {

void Logout(ResponseWriter& w, Request& r) {
  auto cookie = SessionCookie(r);
  if (!cookie) return Api::EmptyReply(w, 401);

  // Any value is deleted if present; one that cannot name a session is a
  // failed delete.
  bool deleted = false;
  if (auto token = Platform::Uuid::Parse(*cookie))
    deleted = Database::DeleteSessionByID(SessionID(*token).String()).ok();
  if (!deleted) Platform::Log::Print("Could not delete session cookie");

  w.Header().Add("Set-Cookie", std::string(kSessionCookie) + "=; Expires=" +
                                   Platform::Time::Now().HttpDate() + "; HttpOnly; SameSite=Lax");
  Api::EmptyReply(w, 200);
}

}  // namespace Auth
