#include "Api/Auth/SessionCookie.hpp"

#include <openssl/sha.h>

#include <any>
#include <cstring>

#include "Database/Operations.hpp"
#include "Platform/Log.hpp"

namespace Auth {

Platform::Uuid SessionID(const Platform::Uuid& token) {
  std::string text = token.String();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  Platform::Uuid id;
  std::memcpy(id.Bytes.data(), digest, 16);
  return id;
}

std::pair<Models::Session, Platform::Error> CheckCookie(const Platform::Http::Request& r) {
  auto cookie = SessionCookie(r);
  if (!cookie)
    return {Models::Session{}, Platform::Error("http: named cookie not present")};
  auto token = Platform::Uuid::Parse(*cookie);
  if (!token) return {Models::Session{}, Platform::Error("Cookie not found")};
  auto [session, err] = Database::GetSessionByID(SessionID(*token).String());
  if (err) return {Models::Session{}, Platform::Error("Cookie not found")};
  if (session.IsExpired()) {
    // The reply is the same either way; a session left behind goes in the
    // sweep of expired ones.
    if (auto deleteErr = Database::DeleteSession(session))
      Platform::Log::Print("Could not delete expired session: " + deleteErr.message());
    return {std::move(session), Platform::Error("Cookie expired")};
  }
  return {std::move(session), Platform::Error{}};
}

const Models::Session* CurrentSession(const Platform::Http::Request& r) {
  return std::any_cast<Models::Session>(&r.Context);
}

std::pair<Models::Session, Platform::Error> CheckCookieCurrentSession(
    const Platform::Http::Request& r) {
  if (const Models::Session* session = CurrentSession(r)) return {*session, Platform::Error{}};
  return CheckCookie(r);
}

std::pair<Models::User, Platform::Error> CheckCookieCurrentUser(const Platform::Http::Request& r) {
  if (const Models::Session* session = CurrentSession(r)) return {session->User, Platform::Error{}};
  auto [session, err] = CheckCookie(r);
  if (err) return {Models::User{}, err};
  return {std::move(session.User), Platform::Error{}};
}

}  // namespace Auth
