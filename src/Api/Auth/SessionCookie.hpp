// The session cookie and its check.
//
// A client keeps one cookie, "session_token", whose value is a random
// version-4 UUID (the token). The sessions table never holds the token: a
// session's id is the UUID made of the first 16 bytes of SHA-256 over the
// token's 36-character lower-case text, so a copy of the table grants no
// access.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "Api/Auth/CookieHeader.hpp"
#include "Models/Session.hpp"
#include "Models/User.hpp"
#include "Platform/Http/Request.hpp"

namespace Auth {

// The stored id of the session whose token is `token`.
Platform::Uuid SessionID(const Platform::Uuid& token);

// The session the request's cookie names. Errors: "http: named cookie not
// present" when there is no cookie; "Cookie not found" when the value
// is no UUID or names no session (or the lookup fails); "Cookie expired"
// when the session's expiry has passed, after deleting it; the expired
// session is then returned as loaded.
[[nodiscard]] std::pair<Models::Session, Platform::Error> CheckCookie(
    const Platform::Http::Request& r);

// Hands `session` on to the handler of `r` for as long as it lives: the
// session middleware makes one around the handler it lets through.
class SessionHandOff {
 public:
  SessionHandOff(const Platform::Http::Request& r, const Models::Session& session);
  ~SessionHandOff();
  SessionHandOff(const SessionHandOff&) = delete;
  SessionHandOff& operator=(const SessionHandOff&) = delete;

 private:
  const Platform::Http::Request& request_;
};

// The session, with its user (its Attachment not loaded), handed on to the
// handler of `r`; nullptr outside the authenticated routes.
const Models::Session* CurrentSession(const Platform::Http::Request& r);

}  // namespace Auth
