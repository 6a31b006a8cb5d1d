/*
 * Wires the server's URL paths to their handlers and wraps the API ones in middleware. A request
 * under "/api/v1/" is logged first; one under "/api/v1/auth/" must then pass the cookie check
 * before its handler runs with the session handed over. Uploaded files and the web client are
 * registered on the root router instead, so neither the logging nor the session check applies to
 * them.
 */
#include "Api/Routes.hpp"

#include <memory>
#include <string>

#include "Api/Auth/AccountHandlers.hpp"
#include "Api/Auth/Check.hpp"
#include "Api/Auth/SessionCookie.hpp"
#include "Api/Events/EventHandlers.hpp"
#include "Api/Friends/FriendRequestHandlers.hpp"
#include "Api/Messages/ConversationHandlers.hpp"
#include "Api/Messages/MessageHandlers.hpp"
#include "Api/Params.hpp"
#include "Api/Replies.hpp"
#include "Api/Users/SearchUsers.hpp"
#include "Api/WebApp.hpp"
#include "Config/Settings.hpp"
#include "Platform/FileServer/FileServer.hpp"
#include "Platform/Log.hpp"

namespace Api {

using Platform::Http::Handler;
using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// The line is printed before `next` runs, so a request that is later refused or fails in its
// handler still leaves its log entry.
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
    // On an error the wrapper returns without calling `next`, so handlers behind it can count on a
    // checked session.
    auto [session, err] = Auth::CheckCookie(r);
    if (err) {
      ErrorReply(w, 401, "Forbidden");
      return;
    }
    // This has to be a named local: it lives until `next` has returned, whereas an unnamed
    // temporary would be destroyed before the handler started.
    Auth::SessionHandOff handOff(r, session);
    next(w, r);
  };
}

void InitAPIEndpoints(Platform::Router& router, Events::Hub* events) {
  Platform::Log::Print("Initializing API routes...");
  // Without a hub this is an empty Handler, which the test at the "/events" row reads as a reason
  // to leave that route out.
  const Handler eventStream = events ? Events::EventStream(*events) : nullptr;

  // clang-format off
  auto& api = router.PathPrefix("/api/v1/").Subrouter();
  api.Use(loggingMiddleware);
  api.Handle("/signup",                                 Auth::Signup).Methods({"POST"});
  api.Handle("/login",                                  Auth::Login).Methods({"POST"});
  api.Handle("/logout",                                 Auth::Logout).Methods({"GET"});

  // Nested in `api`, so the prefixes add up: "/check" below answers at "/api/v1/auth/check". A row
  // added to `authAPI` gets the session check; one added to `api` does not.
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
  // This row and the next share one template, and the method picks the handler: POST accepts the
  // request, DELETE rejects it.
  authAPI.Handle("/friend_request/" + Var(kRequestID),  Friends::AcceptFriendRequest).Methods({"POST"});
  authAPI.Handle("/friend_request/" + Var(kRequestID),  Friends::RejectFriendRequest).Methods({"DELETE"});
  authAPI.Handle("/conversations",                      Messages::ConversationList).Methods({"GET"});
  authAPI.Handle("/conversation_details",               Messages::ConversationDetailsList).Methods({"GET"});
  authAPI.Handle("/conversations",                      Messages::CreateConversation).Methods({"POST"});
  authAPI.Handle("/conversations",                      Messages::UpdateConversation).Methods({"PUT"});
  authAPI.Handle("/conversations/" + Var(kDetailID) + "/image", Messages::AddConversationImage).Methods({"POST"});
  authAPI.Handle("/conversations/" + Var(kDetailID) + "/message_expiry", Messages::ChangeConversationMessageExpiry).Methods({"POST"});
  authAPI.Handle("/message",                            Messages::CreateMessage).Methods({"POST"});
  // Var turns the constant into "/messages/{associationKey}", and MessageList looks the value up
  // by the same constant, so the two names cannot drift apart.
  authAPI.Handle("/messages/" + Var(kAssociationKey),   Messages::MessageList).Methods({"GET"});
  if (eventStream) authAPI.Handle("/events",            eventStream).Methods({"GET"});
  // clang-format on

  auto files = std::make_shared<Platform::FileServer>(Config::CurrentSettings().AttachmentsDir);
  // The lambda holds its own shared_ptr copy, which keeps the file server alive after this
  // function returns.
  auto serveFile = [files](ResponseWriter& w, Request& r) {
    // Anyone may upload these bytes, and they are served from the API's own
    // origin: a browser must neither guess a more active type than the one
    // sent nor run a page or script among them with a visitor's session.
    // Set first, so every reply of the route carries them.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Content-Security-Policy", "sandbox");
    std::string_view name = r.Path;
    // The prefix route guarantees the path starts with "/files/", which remove_prefix relies on,
    // as it checks no length itself: "/files/a.png" leaves "a.png".
    name.remove_prefix(std::string_view("/files/").size());
    files->Serve(w, r, name);
  };
  router.PathPrefix("/files/", serveFile);
  InitWebApp(router, Config::CurrentSettings().AppDir);
}

}  // namespace Api
