#include "Api/Routes.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Api/Auth/Auth.hpp"
#include "Api/Auth/Check.hpp"
#include "Api/Auth/Session.hpp"
#include "Api/Friends/Friends.hpp"
#include "Api/Messages/Messages.hpp"
#include "Api/Replies.hpp"
#include "Api/Users/Users.hpp"
#include "Database/Operations.hpp"
#include "Platform/FileServer/FileServer.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Log.hpp"
#include "Platform/PeriodicTask.hpp"
#include "Util/Settings.hpp"

namespace Api {

using Platform::Http::Handler;
using Platform::Http::Request;
using Platform::Http::ResponseWriter;

namespace {

// Sessions nobody presents again are deleted by a sweep once a minute, a
// bounded number each time so that a sweep stays short whatever piled up.
constexpr auto kSessionSweepPeriod = std::chrono::minutes(1);
constexpr std::int64_t kSessionSweepLimit = 10000;

void sweepExpiredSessions() {
  if (auto [deleted, err] = Database::DeleteExpiredSessions(kSessionSweepLimit); err)
    Platform::Log::Print("deleting expired sessions failed: " + err.message());
}

}  // namespace

Handler loggingMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string line = Platform::Log::Escaped(r.Method);
    line += ' ';
    Platform::Log::AppendEscaped(line, r.Target);
    line += ", Content Length: " + std::to_string(r.ContentLength);
    Platform::Log::Print(line);
    next(w, r);
  };
}

Handler authenticationMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto [session, err] = Auth::CheckCookie(r);
    if (err) {
      ErrorReply(w, 401, "Forbidden");
      return;
    }
    r.Context = std::move(session);
    next(w, r);
  };
}

void InitAPIEndpoints(Platform::Router& router) {
  Platform::Log::Print("Initializing API routes...");

  // clang-format off
  auto& api = router.PathPrefix("/api/v1/").Subrouter();
  api.Use(loggingMiddleware);
  api.Handle("/signup",                                 Auth::Signup).Methods({"POST"});
  api.Handle("/login",                                  Auth::Login).Methods({"POST"});
  api.Handle("/logout",                                 Auth::Logout).Methods({"GET"});

  auto& authAPI = api.PathPrefix("/auth/").Subrouter();
  authAPI.Use(authenticationMiddleware);
  authAPI.Handle("/check",                              Auth::Check).Methods({"GET"});
  authAPI.Handle("/change_password",                    Auth::ChangePassword).Methods({"POST"});
  authAPI.Handle("/message_expiry",                     Auth::ChangeUserMessageExpiry).Methods({"POST"});
  authAPI.Handle("/image",                              Auth::AddProfileImage).Methods({"POST"});
  authAPI.Handle("/users",                              Users::SearchUsers).Methods({"GET"});
  authAPI.Handle("/friend_requests",                    Friends::FriendRequestList).Methods({"GET"});
  authAPI.Handle("/friend_request",                     Friends::CreateFriendRequest).Methods({"POST"});
  authAPI.Handle("/friend_request/qr_code",             Friends::CreateFriendRequestQrCode).Methods({"POST"});
  authAPI.Handle("/friend_request/{requestID}",         Friends::AcceptFriendRequest).Methods({"POST"});
  authAPI.Handle("/friend_request/{requestID}",         Friends::RejectFriendRequest).Methods({"DELETE"});
  authAPI.Handle("/conversations",                      Messages::ConversationList).Methods({"GET"});
  authAPI.Handle("/conversation_details",               Messages::ConversationDetailsList).Methods({"GET"});
  authAPI.Handle("/conversations",                      Messages::CreateConversation).Methods({"POST"});
  authAPI.Handle("/conversations",                      Messages::UpdateConversation).Methods({"PUT"});
  authAPI.Handle("/conversations/{detailID}/image",     Messages::AddConversationImage).Methods({"POST"});
  authAPI.Handle("/conversations/{detailID}/message_expiry", Messages::ChangeConversationMessageExpiry).Methods({"POST"});
  authAPI.Handle("/message",                            Messages::CreateMessage).Methods({"POST"});
  authAPI.Handle("/messages/{associationKey}",          Messages::Messages).Methods({"GET"});
  // clang-format on

  auto files = std::make_shared<Platform::FileServer>(Util::CurrentSettings().AttachmentsDir);
  auto serveFile = [files](ResponseWriter& w, Request& r) {
    // Anyone may upload these bytes, and they are served from the API's own
    // origin: a browser must neither guess a more active type than the one
    // sent nor run a page or script among them with a visitor's session.
    // Set first, so every reply of the route carries them.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Content-Security-Policy", "sandbox");
    std::string_view name = r.Path;
    name.remove_prefix(std::string_view("/files/").size());
    files->Serve(w, r, name);
  };
  router.PathPrefix("/files/", serveFile);
}

int Serve() {
  Platform::Router router;
  InitAPIEndpoints(router);
  if (auto err = router.Err()) Platform::Log::Panic(err.message());

  const auto& settings = Util::CurrentSettings();
  Platform::Http::ServerOptions options;
  options.Port = 8080;
  options.MaxBodyBytes = settings.MaxBodyBytes;
  options.ReadHeaderTimeout = std::chrono::seconds(settings.ReadHeaderTimeout);
  options.IdleTimeout = std::chrono::seconds(settings.IdleTimeout);
  options.ShutdownTimeout = std::chrono::seconds(settings.ShutdownTimeout);
  options.HandleSignals = true;
  options.Threads = settings.Threads;
  options.MaxConnections = settings.MaxConnections;
  options.BodyMemory = settings.BodyMemory;
  Platform::Http::Server server(options, router.AsHandler());

  Platform::Log::Print("Listening on port :8080");
  if (auto err = server.Listen()) Platform::Log::Panic(err.message());
  {
    Platform::PeriodicTask sweep(kSessionSweepPeriod, sweepExpiredSessions);
    if (auto err = server.Serve()) Platform::Log::Panic(err.message());
  }  // a sweep in progress ends first
  // The stop waited ShutdownTimeout for requests in progress; a handler that
  // is still running after that must not keep the process alive.
  std::_Exit(0);
}

}  // namespace Api
