// The frames the events stream sends: one JSON object each, laid out as
// every JSON reply of the API is (two spaces a level). The record inside a
// message or friend-request event is written by the same code, from the
// same loaded record, as the listing that shows it, at the same depth: its
// bytes are the bytes of its element in the listing's reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/FriendRequest.hpp"
#include "Models/Message.hpp"
#include "Platform/Uuid.hpp"

namespace Events {

// {"type": "message", "association_key": ..., "message": ...}, the message
// as GET /api/v1/auth/messages/{associationKey} lists it (Messages::AsListed
// applied). nullopt when it cannot be encoded (a time outside the years 0 to
// 9999), as the listing would fail.
std::optional<std::string> MessageFrame(const Models::Message& listed);

// {"type": "friend_request", "friend_request": ...}, the request as GET
// /api/v1/auth/friend_requests lists it.
std::optional<std::string> FriendRequestFrame(const Models::FriendRequest& request);

// The answer to a subscribe or an unsubscribe: {"type": "subscribed" or
// "unsubscribed", "association_keys": [the keys it added or removed, in byte
// order], "count": the keys followed now}.
enum class Subscription { Subscribed, Unsubscribed };
std::string SubscriptionFrame(Subscription what, const std::vector<std::string>& changed,
                              std::size_t count);

// In place of an event whose frame would be too long: {"type":
// "message_hint", "association_key": ..., "id": the message's id} and
// {"type": "friend_request_hint", "id": the request's id}.
std::string MessageHintFrame(std::string_view associationKey, const Platform::Uuid& id);
std::string FriendRequestHintFrame(const Platform::Uuid& id);

// {"type": "error", "error": ...}
std::string ErrorFrame(std::string_view error);

// {"type": "resync"}
std::string ResyncFrame();

}  // namespace Events
