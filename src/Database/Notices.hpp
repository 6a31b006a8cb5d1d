// What live delivery learns of committed writes, and the publication it
// learns it from.
//
// The migration keeps one publication, kEventsPublication: the inserts of
// messages (their id and association key) and the inserts and updates of
// friend requests (their id and the user whose list holds them), and
// nothing else. Each process's events hub decodes it from the write-ahead
// log (Platform/Pg/Replication.hpp); writes themselves carry nothing extra.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Platform/Pg/Pgoutput.hpp"
#include "Platform/Uuid.hpp"

namespace Database {

inline constexpr std::string_view kEventsPublication = "quorvel_events";

// One stored or changed row that streams may follow.
struct Notice {
  enum class Kind { Message, FriendRequest };
  Kind What = Kind::Message;
  Platform::Uuid ID;
  std::string Key;        // a message's association key
  Platform::Uuid UserID;  // a friend request's list owner
};

// The notice of one decoded change; nullopt for the update of a message,
// which tells nothing new. Any change the publication should not bring (of
// another table, without the columns it publishes) is nullopt too, with
// `surprise` naming it.
std::optional<Notice> ReadNotice(const Platform::Pg::RowChange& change, std::string& surprise);

// Creates the publication, or sets the one found to what it must be.
Platform::Error MigratePublication(Platform::Pg::Executor& conn);

// Whether commits wait for a synchronous standby, how far the slowest
// synchronous standby has flushed (0 when none is connected), and which of
// the committed transactions asked about (by their 32-bit ids, as decoded)
// new statements do not see yet: PostgreSQL makes a commit visible a
// moment after its record is flushed and its standby confirmed it, and rows
// loaded before then are those from before it.
struct SyncState {
  bool Configured = false;
  Platform::Pg::Lsn Flushed = 0;
  std::vector<std::uint32_t> Invisible;
};
[[nodiscard]] std::pair<SyncState, Platform::Error> GetSyncState(
    const std::vector<std::uint32_t>& xids = {});

}  // namespace Database
