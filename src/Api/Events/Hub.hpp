// Live delivery of new messages and friend requests to the WebSocket streams
// of GET /api/v1/auth/events, across every process on one database, with
// PostgreSQL's LISTEN and NOTIFY as the only link between the processes.
//
// Writes notify their rows as they commit (Database/Notices.hpp). Each
// process has one hub: a thread with an event loop of its own, which listens
// on one connection of its own, keeps only the notices whose association key
// or user has a stream in this process, loads their rows in batches (one
// statement per kind of row), encodes each event once and hands it to the
// serving loops whose streams follow that key or user. Events of one key or
// one user reach a stream in the order their writes committed.
//
// A stream lives on its connection's loop, driven by callbacks; it holds
// no thread. It follows the association keys it subscribes to (at most
// MaxKeys) and its session's user, whose friend-request list it hears of. It
// ends with 1008 once its session is gone (logged out, replaced by a password
// change, expired), found within SessionCheckPeriod.
//
// A lost listening connection loses the notices of the gap: once it listens
// again, every stream gets {"type":"resync"} and catches up through the
// listings. So does every stream when the rows of notices cannot be loaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Config/Constants.hpp"
#include "Models/Session.hpp"
#include "Platform/Http/Request.hpp"
#include "Platform/Http/WebSocket.hpp"
#include "Platform/Pg/ConnectParams.hpp"

namespace Events {

struct HubOptions {
  std::size_t MaxKeys = Config::kEventsMaxKeys;
  std::chrono::milliseconds SessionCheckPeriod = Config::kEventsSessionCheckPeriod;
  Platform::Http::WebSocketOptions Stream{
      Config::kEventsMaxFrameBytes, Config::kEventsSendQueueBytes, Config::kEventsPingInterval,
      Config::kEventsMissedPongs, std::chrono::seconds(5)};
};

class Hub {
 public:
  // Starts the hub's thread and its listening connection, made from
  // `params`; rows are loaded through Database::DB. The hub must outlive the
  // servers whose routes use it.
  explicit Hub(Platform::Pg::ConnectParams params, HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // For the route's handler, on a serving loop: makes the request's
  // connection the stream of `session`, or writes the refusal of a request
  // that is no WebSocket handshake (Platform::Http::UpgradeToWebSocket).
  void Open(Platform::Http::ResponseWriter& w, const Platform::Http::Request& r,
            const Models::Session& session);

  // From any thread: whether LISTEN holds now.
  bool Listening() const;

  // From any thread, for the metrics page.
  struct Stats {
    std::int64_t Streams = 0;     // open now
    std::uint64_t Frames = 0;     // message and friend-request events sent to streams
    std::uint64_t Resyncs = 0;    // times every stream was told to resync
  };
  Stats ReadStats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Events
