// The hub's parts shared by its files: the hub's own state (Hub::Impl), the
// events it hands to the serving loops, and the frames shared by them.
// Hub.cpp runs the hub's loop, Loading.cpp loads the rows of released
// changes, Shard.hpp holds each serving loop's streams and Subscriber.hpp
// one stream. Only for the files of Api/Events.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Api/Events/Gate.hpp"
#include "Api/Events/Hub.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/Pg/Replication.hpp"
#include "Platform/Uuid.hpp"

namespace Events {

namespace asio = boost::asio;
using Frame = std::shared_ptr<const std::string>;
using Clock = std::chrono::steady_clock;

class Shard;

// One event for the streams that follow its key (a message) or its user (a
// friend request): a frame, or their resync.
struct Event {
  std::optional<std::string> Key;
  Platform::Uuid User;
  Frame Text;
  bool Resync = false;
};

Frame shared(std::string text);
const Frame& resyncFrame();

struct Hub::Impl {
  Impl(Platform::Pg::ConnectParams p, HubOptions o) : options(o), params(std::move(p)) {}

  void start();
  void stop();
  Shard* shardOf(asio::io_context& loop);
  void removeShard(Shard* shard);

  // What the streams of this process follow, counted; under `mutex`.
  void follow(const std::vector<std::string>& keys, int by);
  void followUser(const Platform::Uuid& user, int by);
  // A place among the streams of `session` (MaxStreamsPerSession), held
  // from the handshake's acceptance to the stream's end.
  bool reserve(const Platform::Uuid& session);
  void release(const Platform::Uuid& session);

  // On the hub's loop.
  void committed(Platform::Pg::Transaction tx);
  void overflow(const std::string& target, std::vector<Change>& held);
  void overflowAll(std::vector<Change>& held);
  // Marks the changes that a stream here follows now, or that resync;
  // returns `followings` as it was then.
  std::uint64_t markFollowed(const std::vector<Change>& batch, std::vector<char>& wanted);
  void uncount(const Change& change);
  void released(std::vector<Change> changes);
  void surprised(const std::string& what);
  void load();
  void loadBatch(std::vector<Change> batch);
  void toShards(std::vector<Event> events);
  void resyncAll();
  void resyncSoon();
  void scheduleSessionCheck();
  void checkSessions();

  const HubOptions options;
  const Platform::Pg::ConnectParams params;
  asio::io_context context{1};
  // The loop runs until stopped, even with nothing to wait for.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;
  std::atomic<bool> listening{false};
  std::atomic<bool> available{true};
  std::atomic<std::int64_t> streams{0};
  std::atomic<std::int64_t> waiting{0};  // gate->Size(), for other threads
  Platform::Metrics::Counter frames;
  Platform::Metrics::Counter resyncs;
  Platform::Metrics::Counter keyResyncs;
  Platform::Metrics::Counter queueDrops;

  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> keys;
  std::unordered_map<Platform::Uuid, std::size_t, Platform::UuidHash> users;
  std::unordered_map<Platform::Uuid, std::size_t, Platform::UuidHash> sessions;  // streams of each
  std::uint64_t followings = 0;  // counts what began to be followed
  std::vector<Shard*> shards;

  // The hub's loop only.
  std::shared_ptr<Platform::Pg::ReplicationStream> stream;
  std::optional<Gate> gate;
  std::optional<asio::steady_timer> sessionTimer;
  std::deque<Change> pending;  // released by the gate, for their rows
  // Changes in the gate and in `pending`, by targetOf, and in all.
  std::unordered_map<std::string, std::size_t> waitingFor;
  std::size_t waitingAll = 0;
  std::set<std::string> loggedSurprises;
  bool loading = false;
  bool wasUp = false;         // the stream flowed before its last loss
  bool lost = false;          // it is down now
  bool resyncPosted = false;  // a resync of every stream is on its way
  bool stopping = false;
};

}  // namespace Events
