// Live delivery of new messages and friend requests to the WebSocket streams
// of GET /api/v1/auth/events, across every process on one database, with
// the database's write-ahead log as the only link between the processes.
//
// Writes carry nothing extra. Each process has one hub: a thread with an
// event loop of its own, which reads the committed changes of the
// publication Database::kEventsPublication by logical decoding over a
// replication connection of its own (Platform/Pg/Replication.hpp), keeps
// only the changes whose association key or user has a stream in this
// process, holds each commit until the synchronous standby has it
// (Gate.hpp), loads the rows in batches (one statement per kind of row),
// encodes each event once and hands it to the serving loops whose streams
// follow that key or user. Events of one key or one user reach a stream in
// the order their writes committed, whichever process wrote them.
//
// A stream lives on its connection's loop, driven by callbacks; it holds
// no thread. It follows the association keys it subscribes to (at most
// MaxKeys, each of at most MaxKeyBytes, MaxKeysBytes in all) and its
// session's user, whose friend-request list it hears of. A
// session holds at most MaxStreamsPerSession streams at once (the route
// answers 429 beyond them). It
// ends with 1008 once its session is gone (logged out, replaced by a password
// change, expired), found within SessionCheckPeriod.
//
// A lost replication stream loses the commits of the gap: once changes flow
// again, every stream gets {"type":"resync"} and catches up through the
// listings. So does every stream when rows cannot be loaded, and when the
// stream brings something the hub does not expect. Too many changes
// waiting for one key or user (MaxWaitingPerKey), or in all (MaxWaiting,
// the key or user with most goes first), are dropped and only the streams
// that follow it resync; a stream whose queue would pass DropQueueBytes has
// it dropped and resyncs. A stream gets at most one resync each ResyncGap.
// An event whose frame would pass MaxEventBytes goes as a hint naming the
// record. While the stream is down after an attempt failed, new streams
// are refused (the route answers 503).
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
  std::size_t MaxKeyBytes = Config::kEventsMaxKeyBytes;    // of one key
  std::size_t MaxKeysBytes = Config::kEventsMaxKeysBytes;  // of all a stream follows
  std::size_t MaxStreamsPerSession = Config::kEventsMaxStreamsPerSession;
  // A longer event frame is sent as its hint.
  std::size_t MaxEventBytes = Config::kEventsMaxEventBytes;
  // A stream's queue that would pass this is dropped for a resync.
  std::size_t DropQueueBytes = Config::kEventsDropQueueBytes;
  // Changes waiting, for one key or user and in all.
  std::size_t MaxWaitingPerKey = Config::kEventsMaxWaitingPerKey;
  std::size_t MaxWaiting = Config::kEventsMaxWaiting;
  std::chrono::milliseconds ResyncGap = Config::kEventsResyncGap;
  std::chrono::milliseconds SessionCheckPeriod = Config::kEventsSessionCheckPeriod;
  Platform::Http::WebSocketOptions Stream{.MaxMessageBytes = Config::kEventsMaxFrameBytes,
                                          .MaxQueuedBytes = Config::kEventsSendQueueBytes,
                                          .StallTimeout = Config::kEventsStallTimeout,
                                          .PingInterval = Config::kEventsPingInterval,
                                          .MissedPongs = Config::kEventsMissedPongs,
                                          .CloseTimeout = std::chrono::seconds(5)};
  // How the replication connection finds a primary gone or hanging.
  Platform::Pg::Liveness Health{};
};

class Hub {
 public:
  // Starts the hub's thread and its replication connection, made from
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

  // From any thread: whether committed changes flow now.
  bool Listening() const;
  // From any thread: false once the replication stream failed to come up
  // or was lost, until it flows again. New streams are refused meanwhile;
  // those opened while it is first made get a resync once it flows.
  bool Available() const;

  // From any thread, for the metrics page.
  struct Stats {
    std::int64_t Streams = 0;      // open now
    std::uint64_t Frames = 0;      // message and friend-request events (and hints) sent
    std::uint64_t Resyncs = 0;     // times every stream was told to resync
    std::uint64_t KeyResyncs = 0;  // times one key's or user's waiting changes gave way to a resync
    std::uint64_t QueueDrops = 0;  // times a stream's queue was dropped for a resync
    std::int64_t Waiting = 0;      // committed changes waiting for the synchronous standby
  };
  Stats ReadStats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Events
