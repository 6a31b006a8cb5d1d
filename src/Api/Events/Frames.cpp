/*
 * Builds the JSON text of the frames the events stream sends. Each kind of frame has a small
 * struct whose default Type names it and whose Fields() ties members to JSON names; a builder
 * fills one and hands it to MarshalIndent. Builders that carry a whole record return an optional,
 * because a record may fail to encode, while the rest go through encoded() and return a plain
 * string. Nothing is shared between calls.
 */
#include "Api/Events/Frames.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "Platform/Json/Json.hpp"

namespace Events {

namespace {

using Platform::Column;

// Fields() lists the columns in the order the header documents for the frame; a member left out of
// it has no column to be written from.
struct messageEvent {
  std::string Type = "message";
  std::string AssociationKey;
  Models::Message Message;

  static constexpr auto Fields() {
    return std::tuple{
        Column(&messageEvent::Type, "", "type"),
        Column(&messageEvent::AssociationKey, "", "association_key"),
        Column(&messageEvent::Message, "", "message"),
    };
  }
};

struct friendRequestEvent {
  std::string Type = "friend_request";
  Models::FriendRequest FriendRequest;

  static constexpr auto Fields() {
    return std::tuple{
        Column(&friendRequestEvent::Type, "", "type"),
        Column(&friendRequestEvent::FriendRequest, "", "friend_request"),
    };
  }
};

// Type has no default here, because one struct serves both answers and SubscriptionFrame picks the
// word.
struct subscriptionEvent {
  std::string Type;
  std::vector<std::string> AssociationKeys;
  std::int64_t Count = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Column(&subscriptionEvent::Type, "", "type"),
        Column(&subscriptionEvent::AssociationKeys, "", "association_keys"),
        Column(&subscriptionEvent::Count, "", "count"),
    };
  }
};

struct messageHint {
  std::string Type = "message_hint";
  std::string AssociationKey;
  Platform::Uuid ID;

  static constexpr auto Fields() {
    return std::tuple{
        Column(&messageHint::Type, "", "type"),
        Column(&messageHint::AssociationKey, "", "association_key"),
        Column(&messageHint::ID, "", "id"),
    };
  }
};

struct friendRequestHint {
  std::string Type = "friend_request_hint";
  Platform::Uuid ID;

  static constexpr auto Fields() {
    return std::tuple{
        Column(&friendRequestHint::Type, "", "type"),
        Column(&friendRequestHint::ID, "", "id"),
    };
  }
};

struct errorEvent {
  std::string Type = "error";
  std::string Error;

  static constexpr auto Fields() {
    return std::tuple{
        Column(&errorEvent::Type, "", "type"),
        Column(&errorEvent::Error, "", "error"),
    };
  }
};

struct resyncEvent {
  std::string Type = "resync";

  static constexpr auto Fields() { return std::tuple{Column(&resyncEvent::Type, "", "type")}; }
};

// Frames of strings and ids alone always encode.
template <class E>
std::string encoded(const E& event) {
  // A failure would turn into an empty string here, with no sign to the caller, so an event
  // holding a record or a time should return the optional instead, as MessageFrame does.
  return Platform::Json::MarshalIndent(event).value_or(std::string());
}

}  // namespace

std::optional<std::string> MessageFrame(const Models::Message& listed) {
  messageEvent event;
  // Copied from the record itself, so the outer key cannot differ from the message's own.
  event.AssociationKey = listed.AssociationKey;
  event.Message = listed;
  return Platform::Json::MarshalIndent(event);
}

std::optional<std::string> FriendRequestFrame(const Models::FriendRequest& request) {
  friendRequestEvent event;
  event.FriendRequest = request;
  return Platform::Json::MarshalIndent(event);
}

std::string SubscriptionFrame(Subscription what, const std::vector<std::string>& changed,
                              std::size_t count) {
  subscriptionEvent event;
  event.Type = what == Subscription::Subscribed ? "subscribed" : "unsubscribed";
  event.AssociationKeys = changed;
  // Sorts the event's copy, leaving the caller's list as it was. The order is by byte, not by
  // alphabet: "b", "B", "a" becomes "B", "a", "b".
  std::sort(event.AssociationKeys.begin(), event.AssociationKeys.end());
  // The total is passed in, not taken from the list: a stream with 5 keys that adds 2 lists 2 and
  // counts 7.
  event.Count = static_cast<std::int64_t>(count);
  return encoded(event);
}

std::string MessageHintFrame(std::string_view associationKey, const Platform::Uuid& id) {
  messageHint hint;
  hint.AssociationKey = std::string(associationKey);
  hint.ID = id;
  return encoded(hint);
}

std::string FriendRequestHintFrame(const Platform::Uuid& id) {
  friendRequestHint hint;
  hint.ID = id;
  return encoded(hint);
}

std::string ErrorFrame(std::string_view error) {
  errorEvent event;
  event.Error = std::string(error);
  return encoded(event);
}

std::string ResyncFrame() {
  // The text is the same on every call, which lets resyncFrame in Hub.cpp build it once and share
  // it.
  return encoded(resyncEvent{});
}

}  // namespace Events
