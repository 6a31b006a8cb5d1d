// The notices that announce committed writes to live delivery.
//
// Every store operation that stores a message or a friend request, or
// changes a friend request, notifies on kNoticeChannel inside its own
// transaction: PostgreSQL sends the notification when, and only if, the
// write commits, and in commit order. A notice names the row, never its
// contents:
//   "m <message id> <association key>"  (the key left out, "m <id>", when
//                                        longer than kNoticeKeyLimit bytes)
//   "f <friend request id> <user id of the list it is filed in>"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Models/FriendRequest.hpp"
#include "Models/Message.hpp"
#include "Platform/Uuid.hpp"

namespace Database {

inline constexpr std::string_view kNoticeChannel = "quorvel_events";

// Far below PostgreSQL's 8,000 bytes for a payload.
inline constexpr std::size_t kNoticeKeyLimit = 1024;

struct Notice {
  enum class Kind { Message, FriendRequest };
  Kind What = Kind::Message;
  Platform::Uuid ID;
  // A message's association key, when the notice carried it.
  std::optional<std::string> Key;
  // A friend request's list owner.
  Platform::Uuid UserID;
};

std::string NoticePayload(const Models::Message& message);
std::string NoticePayload(const Models::FriendRequest& request);

// nullopt for a payload of any other form.
std::optional<Notice> ParseNotice(std::string_view payload);

}  // namespace Database
