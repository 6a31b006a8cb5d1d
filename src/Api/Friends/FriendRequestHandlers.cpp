#include "Api/Friends/FriendRequestHandlers.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Api/Auth/SessionCookie.hpp"
#include "Api/Params.hpp"
#include "Api/Replies.hpp"
#include "Database/Operations.hpp"
#include "Models/FriendRequest.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Time.hpp"
#include "Platform/Url.hpp"

namespace Friends {

namespace {

// The requestID path variable ("" when the router supplied none, which no
// stored row matches).
std::string_view requestID(const Request& r) {
  return Api::PathValue(r, Api::kRequestID).value_or(std::string_view());
}

// The stored request `id` names, when it is filed under the session's user.
// Another user's row is reported exactly like a missing one, so a client
// can neither act on nor probe for rows outside its own list.
Platform::Error loadOwnRequest(const Request& r, std::string_view id, Models::FriendRequest& out) {
  const Models::Session* session = Auth::CurrentSession(r);
  if (session == nullptr) return Database::RecordNotFound();
  auto [request, err] = Database::GetFriendRequestByID(id);
  if (err) return err;
  if (request.UserID != session->UserID) return Database::RecordNotFound();
  out = std::move(request);
  return {};
}

Platform::NullTime acceptedNow() {
  return {Platform::Time::Now(), true};
}

}  // namespace

void FriendRequestList(ResponseWriter& w, Request& r) {
  const auto query = Platform::Url::Values::Parse(r.RawQuery);
  const std::int64_t page = Api::ParsePage(query.Get("page"));

  const Models::Session* session = Auth::CurrentSession(r);
  if (session == nullptr) {
    Api::ServerError(w);
    return;
  }
  auto [requests, err] = Database::GetFriendRequestsByUserID(session->UserID.String(), page);
  if (err || !Api::JsonReply(w, requests)) Api::ServerError(w);
}

void CreateFriendRequest(ResponseWriter& w, Request& r) {
  Models::FriendRequest request;
  if (!Platform::Json::DecodeWhole(r.Body, request)) {
    Api::ServerError(w);
    return;
  }
  // Only the request row is stored: a nested account is never written
  // through it, and a new request is always pending.
  request.User = {};
  request.AcceptedAt = {};
  if (auto err = Database::CreateFriendRequest(request)) {
    Api::ServerError(w);
    return;
  }
  if (!Api::JsonReply(w, request)) Api::ServerError(w);
}

void CreateFriendRequestQrCode(ResponseWriter& w, Request& r) {
  std::vector<Models::FriendRequest> requests;
  if (!Platform::Json::DecodeWhole(r.Body, requests)) {
    Api::ServerError(w);
    return;
  }
  for (auto& request : requests) {
    request.User = {};
    request.AcceptedAt = acceptedNow();
  }
  // An empty list (or null) is refused by the store.
  if (auto err = Database::CreateFriendRequests(requests)) {
    Api::ServerError(w);
    return;
  }
  Api::EmptyReply(w, 200);
}

void AcceptFriendRequest(ResponseWriter& w, Request& r) {
  Models::FriendRequest stored;
  if (auto err = loadOwnRequest(r, requestID(r), stored)) {
    Api::NotFound(w);
    return;
  }
  stored.AcceptedAt = acceptedNow();
  // The owner's account was loaded along; the update writes only the row.
  stored.User = {};

  // The reciprocal row is decoded before anything is written, so a bad body
  // leaves the request pending.
  Models::FriendRequest reciprocal;
  if (!Platform::Json::DecodeWhole(r.Body, reciprocal)) {
    Api::ServerError(w);
    return;
  }
  if (auto err = Database::UpdateFriendRequest(stored)) {
    Api::ServerError(w);
    return;
  }
  reciprocal.User = {};
  reciprocal.AcceptedAt = acceptedNow();
  if (auto err = Database::CreateFriendRequest(reciprocal)) {
    Api::ServerError(w);
    return;
  }
  Api::EmptyReply(w, 204);
}

void RejectFriendRequest(ResponseWriter& w, Request& r) {
  Models::FriendRequest stored;
  if (auto err = loadOwnRequest(r, requestID(r), stored)) {
    Api::ServerError(w);
    return;
  }
  if (auto err = Database::DeleteFriendRequest(stored)) {
    Api::ServerError(w);
    return;
  }
  Api::EmptyReply(w, 204);
}

}  // namespace Friends
