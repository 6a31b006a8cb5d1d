#include "Api/Auth/SessionCookie.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <unordered_map>

#include "Database/Operations.hpp"
#include "Platform/Log.hpp"

namespace Auth {

namespace {

// OpenSSL's one-call SHA256 looks the algorithm up in its provider store
// (under a lock) and makes a context on every call; each thread keeps one
// context here, of the algorithm looked up once.
struct Sha256 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ~Sha256() { EVP_MD_free(md); }
};

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Platform::Uuid SessionID(const Platform::Uuid& token) {
  static const Sha256 sha256;
  thread_local DigestContext context;
  std::string text = token.String();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (sha256.md == nullptr || context.ctx == nullptr ||
      EVP_DigestInit_ex2(context.ctx, sha256.md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest, &length) != 1 || length < 16)
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  Platform::Uuid id;
  std::memcpy(id.Bytes.data(), digest, 16);
  return id;
}

std::pair<Models::Session, Platform::Error> CheckCookie(const Platform::Http::Request& r) {
  auto cookie = SessionCookie(r);
  if (!cookie) return {Models::Session{}, Platform::Error("http: named cookie not present")};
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

namespace {

// The sessions handed on, by request, while their handlers run. A loop's
// requests interleave on its thread as coroutines, each staying on that
// thread, so every thread keeps its own.
thread_local std::unordered_map<const Platform::Http::Request*, const Models::Session*> handedOn;

}  // namespace

SessionHandOff::SessionHandOff(const Platform::Http::Request& r, const Models::Session& session)
    : request_(r) {
  handedOn[&r] = &session;
}

SessionHandOff::~SessionHandOff() {
  handedOn.erase(&request_);
}

const Models::Session* CurrentSession(const Platform::Http::Request& r) {
  auto it = handedOn.find(&r);
  return it == handedOn.end() ? nullptr : it->second;
}

}  // namespace Auth
