// The frames the events stream sends: one JSON object each, laid out as
// every JSON reply of the API is (two spaces a level). The record inside a
// message or friend-request event is written by the same code, from the
// same loaded record, as the listing that shows it, at the same depth: its
// bytes are the bytes of its element in the listing's reply.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Models/FriendRequest.hpp"
#include "Models/Message.hpp"

namespace Events {

// {"type": "message", "association_key": ..., "message": ...}, the message
// as GET /api/v1/auth/messages/{associationKey} lists it (Messages::AsListed
// applied). nullopt when it cannot be encoded (a time outside the years 0 to
// 9999), as the listing would fail.
std::optional<std::string> MessageFrame(const Models::Message& listed);

// {"type": "friend_request", "friend_request": ...}, the request as GET
// /api/v1/auth/friend_requests lists it.
std::optional<std::string> FriendRequestFrame(const Models::FriendRequest& request);

// {"type": "subscribed", "association_keys": [...]}, in byte order.
std::string SubscribedFrame(const std::set<std::string>& keys);

// {"type": "error", "error": ...}
std::string ErrorFrame(std::string_view error);

// {"type": "resync"}
std::string ResyncFrame();

}  // namespace Events
