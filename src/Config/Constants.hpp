// The service's fixed constants: what the contract sets and what is not worth
// a setting. Environment settings, with their defaults, are in Settings.hpp;
// the README's settings table lists both kinds of tunable alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Config {

// TCP port the server listens on, every address.
inline constexpr unsigned short kPort = 8080;

// How long a session lasts from its login.
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::hours(12);

// Expired sessions nobody presents again are deleted by a sweep this often,
// at most this many each time so that one sweep stays short.
inline constexpr std::chrono::seconds kSessionSweepPeriod = std::chrono::minutes(1);
inline constexpr std::int64_t kSessionSweepLimit = 10000;

// Rows in one page of a listing (messages, conversations, friend requests).
inline constexpr std::int64_t kPageSize = 20;

// bcrypt cost of every password hash the service makes (about a second of
// CPU); a stored hash is checked at whatever cost it was made with.
inline constexpr int kPasswordCost = 14;

// Live delivery (GET /api/v1/auth/events).
//
// Association keys one stream may follow: how many, the longest one (a
// seeded key is 36 bytes), and the bytes of all of them.
inline constexpr std::size_t kEventsMaxKeys = 1000;
inline constexpr std::size_t kEventsMaxKeyBytes = 1024;
inline constexpr std::size_t kEventsMaxKeysBytes = std::size_t{64} << 10;
// The longest frame a client may send (longer ones close the stream with
// 1009), and the longest event frame sent: a longer event goes as a hint
// naming the record to fetch.
inline constexpr std::size_t kEventsMaxFrameBytes = std::size_t{64} << 10;
inline constexpr std::size_t kEventsMaxEventBytes = std::size_t{64} << 10;
// A client that does not read: more than this many bytes of frames wait
// for it and it took none for the stall time; it is closed with 1008. A
// client that reads is never closed for its queue, but a queue that would
// pass the drop bound is dropped for a resync.
inline constexpr std::size_t kEventsSendQueueBytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kEventsStallTimeout{10};
inline constexpr std::size_t kEventsDropQueueBytes = std::size_t{4} << 20;
// Committed changes waiting (for the synchronous standby, or for their
// rows): beyond this many for one key or one user's friend requests, those
// are dropped and the streams following them resync; beyond this many in
// all, the key or user with most waiting goes first. One burst costs only
// the streams that follow it.
inline constexpr std::size_t kEventsMaxWaitingPerKey = 1000;
inline constexpr std::size_t kEventsMaxWaiting = 100000;
// At most one resync a stream in this time; more are sent as one at its end.
inline constexpr std::chrono::seconds kEventsResyncGap{1};
// A ping this often, and the stream dropped after this many unanswered in
// a row.
inline constexpr std::chrono::seconds kEventsPingInterval{30};
inline constexpr int kEventsMissedPongs = 2;
// Sessions of open streams are checked this often, so that a stream ends
// within a minute of its session.
inline constexpr std::chrono::seconds kEventsSessionCheckPeriod{30};
// Streams one session may hold open at once: a stream has no idle end for
// its session's 12 hours, and a page needs one.
inline constexpr std::size_t kEventsMaxStreamsPerSession = 16;

// The operations listener: how long a connection may take to send a
// request's header, from its connect and after each reply (a health check
// sends at once), and how many may be open; an idle socket holds its place
// only this briefly.
inline constexpr std::chrono::seconds kAdminRequestTimeout{2};
inline constexpr std::size_t kAdminMaxConnections = 1024;

// Longest wait for a database connection to be made. With several hosts,
// each gets its share of it (at least a second) before the next is tried.
inline constexpr std::chrono::seconds kDbConnectTimeout{10};

// Hosts QUORVEL_DB_HOST may list.
inline constexpr std::size_t kMaxDbHosts = 16;

}  // namespace Config
