#include "Api/Events/Hub.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Api/Events/Commands.hpp"
#include "Api/Events/Frames.hpp"
#include "Api/Events/Gate.hpp"
#include "Api/Events/HubImpl.hpp"
#include "Api/Events/Shard.hpp"
#include "Api/Events/Subscriber.hpp"
#include "Api/Replies.hpp"
#include "Database/Notices.hpp"
#include "Database/Operations.hpp"
#include "Platform/Log.hpp"
#include "Platform/Loop.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/Pg/Replication.hpp"

namespace Events {

using Platform::Uuid;
using Platform::UuidHash;

namespace {

// Distinct surprises of the replication stream that are logged; beyond
// them, surprises only resync.
constexpr std::size_t kMaxLoggedSurprises = 64;
constexpr std::string_view kApplication = "quorvel-events";

// The key or user a change is for, as the bounds of waiting changes count
// them: "k" and the association key, or "u" and the user id.
std::string targetOf(const Database::Notice& n) {
  const bool message = n.What == Database::Notice::Kind::Message;
  std::string target(1, message ? 'k' : 'u');
  target += message ? n.Key : n.UserID.String();
  return target;
}

template <class Map, class K>
void count(Map& map, const K& key, int by) {
  // Only the sign of `by` matters, and one call moves the count by one. Two streams on a key give
  // 2; as they leave it falls to 1, then the entry is erased.
  if (by > 0) {
    ++map[key];
    return;
  }
  auto it = map.find(key);
  if (it != map.end() && --it->second == 0) map.erase(it);
}

}  // namespace

// The text is immutable and reference counted, so streams on several loops can hold the same frame
// without a copy or a lock.
Frame shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

const Frame& resyncFrame() {
  static const Frame frame = shared(ResyncFrame());
  return frame;
}

// --- Subscriptions ------------------------------------------------------------

void Hub::Impl::follow(const std::vector<std::string>& list, int by) {
  if (list.empty()) return;
  std::lock_guard lock(mutex);
  for (const auto& key : list) count(keys, key, by);
  if (by > 0) ++followings;
}

void Hub::Impl::followUser(const Uuid& user, int by) {
  std::lock_guard lock(mutex);
  count(users, user, by);
  if (by > 0) ++followings;
}

bool Hub::Impl::reserve(const Uuid& session) {
  std::lock_guard lock(mutex);
  auto& n = sessions[session];
  if (n >= options.MaxStreamsPerSession) {
    if (n == 0) sessions.erase(session);
    return false;
  }
  ++n;
  return true;
}

void Hub::Impl::release(const Uuid& session) {
  std::lock_guard lock(mutex);
  count(sessions, session, -1);
}

// The first hub to ask for a loop's shard claims it and lists it for posting. Another hub gets
// nullptr for that loop, which Open answers with a server error.
Shard* Hub::Impl::shardOf(asio::io_context& loop) {
  Shard& shard = asio::use_service<Shard>(loop);
  std::lock_guard lock(mutex);
  if (shard.hub == nullptr) {
    shard.hub = this;
    shards.push_back(&shard);
  }
  return shard.hub == this ? &shard : nullptr;
}

void Hub::Impl::removeShard(Shard* shard) {
  std::lock_guard lock(mutex);
  std::erase(shards, shard);
}

// --- The hub's loop -------------------------------------------------------------

void Hub::Impl::start() {
  thread = std::thread([this] {
    Platform::Loop::Running running(context);
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        Platform::Log::Print(std::string("events: ") + e.what());
      }
    }
  });
  asio::post(context, [this] {
    gate.emplace(context, [this](std::vector<Change> c) { released(std::move(c)); });
    Platform::Pg::ReplicationEvents events;
    events.Committed = [this](Platform::Pg::Transaction tx) { committed(std::move(tx)); };
    events.Streaming = [this] {
      listening.store(true);
      available.store(true);
      if (lost) Platform::Log::Print("events: the replication stream flows again; streams resync");
      lost = false;
      wasUp = true;
      // Streams that opened before now may have missed commits.
      resyncAll();
    };
    events.Lost = [this](const std::string& why) {
      listening.store(false);
      available.store(false);
      lost = true;
      // What waited for the standby may be lost with the primary; the
      // resync at reconnection covers it.
      for (const Change& c : gate->Clear()) uncount(c);
      waiting.store(0);
      if (wasUp)
        Platform::Log::Print("events: the replication stream is lost: " + why + "; making it again");
      else
        Platform::Log::Print(
            "events: live delivery is unavailable: " + why +
            "; it needs wal_level = logical, a free replication slot (max_replication_slots) and "
            "WAL sender (max_wal_senders), and a role with REPLICATION; retrying");
    };
    events.Surprised = [this](const std::string& what) { surprised(what); };
    events.Confirmable = [this](Platform::Pg::Lsn read) { return gate->Confirmable(read); };
    stream = Platform::Pg::ReplicationStream::Start(
        context, params, std::string(Database::kEventsPublication), std::string(kApplication),
        std::move(events), Config::kDbConnectTimeout, options.Health);
    sessionTimer.emplace(context);
    scheduleSessionCheck();
  });
}

// Loads and checks in flight end when their results come (for at most a
// few seconds); the loop's idle database connections would keep it running
// for good, so it is stopped then.
void Hub::Impl::stop() {
  std::atomic<bool> stopped{false};
  asio::post(context, [this, &stopped] {
    stopping = true;
    if (stream) stream->Stop();
    if (gate) gate->Stop();
    if (sessionTimer) sessionTimer->cancel();
    pending.clear();
    stopped.store(true);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!stopped.load() || Platform::Loop::Live(context) > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  context.stop();
  if (thread.joinable()) thread.join();
  Platform::Loop::Close(context);
}

// Holds a commit's changes until it stands on the synchronous standby,
// followed here or not: a stream may begin to follow a key before the
// commit is visible, and then its page cannot show it (see loadBatch). Too
// many waiting for one key or user, or in all, cost only the streams that
// follow the key or user with most: its changes give way to their resync.
// Only when none has more than one do all give way to a resync of every
// stream.
void Hub::Impl::committed(Platform::Pg::Transaction tx) {
  std::vector<Change> kept;
  for (const auto& change : tx.Changes) {
    std::string surprise;
    auto notice = Database::ReadNotice(change, surprise);
    if (!surprise.empty()) surprised(surprise);
    if (notice) kept.push_back({std::move(*notice)});
  }
  if (kept.empty()) return;
  std::set<std::string> over;
  for (const Change& c : kept) {
    std::string target = targetOf(c.Notice);
    if (++waitingFor[target] > options.MaxWaitingPerKey) over.insert(std::move(target));
  }
  waitingAll += kept.size();
  for (const auto& target : over) overflow(target, kept);
  while (waitingAll > options.MaxWaiting) {
    const std::string* most = nullptr;
    std::size_t count = 1;  // a resync alone cannot shrink
    for (const auto& [target, n] : waitingFor)
      if (n > count) {
        most = &target;
        count = n;
      }
    if (most == nullptr) {
      overflowAll(kept);
      break;
    }
    overflow(std::string(*most), kept);
  }
  gate->Hold(tx.EndLsn, tx.Xid, std::move(kept));
  waiting.store(static_cast<std::int64_t>(gate->Size()));
}

// The changes waiting for `target`, in the gate, in `pending` and among
// those of the commit being held, give way to one resync of its streams,
// held with that commit: after every change it replaces.
void Hub::Impl::overflow(const std::string& target, std::vector<Change>& held) {
  auto isTarget = [&](const Change& c) { return targetOf(c.Notice) == target; };
  std::size_t dropped = gate->Remove(isTarget).size();
  dropped += std::erase_if(pending, isTarget);
  dropped += std::erase_if(held, isTarget);
  Change resync{{}, true};
  if (target.front() == 'k') {
    resync.Notice.What = Database::Notice::Kind::Message;
    resync.Notice.Key = target.substr(1);
  } else {
    resync.Notice.What = Database::Notice::Kind::FriendRequest;
    resync.Notice.UserID = Uuid::Parse(target.substr(1)).value_or(Uuid{});
  }
  held.push_back(std::move(resync));
  waitingAll = waitingAll - dropped + 1;
  waitingFor[target] = 1;
  keyResyncs.Add();
}

void Hub::Impl::overflowAll(std::vector<Change>& held) {
  gate->Clear();
  pending.clear();
  held.clear();
  Change resync{{}, true};
  resync.All = true;
  held.push_back(std::move(resync));
  waitingFor.clear();
  waitingAll = 1;
  keyResyncs.Add();
}

void Hub::Impl::uncount(const Change& change) {
  if (change.All) {
    --waitingAll;
    return;
  }
  auto it = waitingFor.find(targetOf(change.Notice));
  if (it != waitingFor.end() && --it->second == 0) waitingFor.erase(it);
  --waitingAll;
}

void Hub::Impl::released(std::vector<Change> changes) {
  waiting.store(static_cast<std::int64_t>(gate->Size()));
  for (auto& c : changes) pending.push_back(std::move(c));
  load();
}

// Logged once per kind, then answered with a resync: what the hub did not
// understand may have been an event.
void Hub::Impl::surprised(const std::string& what) {
  if (loggedSurprises.size() < kMaxLoggedSurprises && loggedSurprises.insert(what).second)
    Platform::Log::Print("events: unexpected in the replication stream: " + what +
                         "; streams resync");
  resyncSoon();
}

// Many surprises in a row (a large transaction of a table not followed)
// make one resync.
void Hub::Impl::resyncSoon() {
  if (resyncPosted) return;
  resyncPosted = true;
  asio::post(context, [this] {
    resyncPosted = false;
    resyncAll();
  });
}

void Hub::Impl::resyncAll() {
  resyncs.Add();
  std::lock_guard lock(mutex);
  for (Shard* shard : shards) asio::post(shard->loop, [shard] { shard->ResyncAll(); });
}

void Hub::Impl::scheduleSessionCheck() {
  if (stopping) return;
  sessionTimer->expires_after(options.SessionCheckPeriod);
  sessionTimer->async_wait([this](boost::system::error_code ec) {
    // A cancelled wait ends the chain here, with no further check.
    if (ec) return;
    // The check waits for the database, so it runs in a coroutine. The next wait is set once it is
    // done: checks do not overlap, and the period runs from the end of one to the start of the
    // next.
    Platform::Loop::Spawn(context, [this] {
      checkSessions();
      scheduleSessionCheck();
    });
  });
}

// A session the database no longer has, or whose expiry passed, ends its
// streams. When the check fails, the streams stay until the next one.
void Hub::Impl::checkSessions() {
  std::vector<Uuid> ids;
  {
    // The ids are copied so that the mutex is free during the query; streams opening or closing
    // would otherwise wait for the database.
    std::lock_guard lock(mutex);
    ids.reserve(sessions.size());
    for (const auto& [id, n] : sessions) ids.push_back(id);
  }
  if (ids.empty()) return;
  auto [live, err] = Database::GetLiveSessionIDs(ids);
  if (err) return;
  std::unordered_set<Uuid, UuidHash> alive(live.begin(), live.end());
  auto ended = std::make_shared<std::unordered_set<Uuid, UuidHash>>();
  // With A, B and C asked for and A and C returned, B has ended. A session first followed after
  // the copy is not among the ids, so it cannot be mistaken for an ended one.
  for (const auto& id : ids)
    if (!alive.contains(id)) ended->insert(id);
  if (ended->empty()) return;
  std::lock_guard lock(mutex);
  for (Shard* shard : shards)
    asio::post(shard->loop, [shard, ended] { shard->CloseSessions(*ended); });
}

// --- Hub ----------------------------------------------------------------------------

Hub::Hub(Platform::Pg::ConnectParams params, HubOptions options)
    : impl_(std::make_unique<Impl>(std::move(params), options)) {
  impl_->start();
}

Hub::~Hub() {
  // Ends the thread before the fields it works on are destroyed.
  impl_->stop();
}

void Hub::Open(Platform::Http::ResponseWriter& w, const Platform::Http::Request& r,
               const Models::Session& session) {
  asio::io_context* loop = Platform::Loop::Current();
  Shard* shard = loop != nullptr ? impl_->shardOf(*loop) : nullptr;
  if (shard == nullptr) return Api::ServerError(w);
  auto subscriber = std::make_shared<Subscriber>(*impl_, *shard, session);
  if (!subscriber->Reserve())
    return Api::ErrorReply(w, 429,
                           "at most " + std::to_string(impl_->options.MaxStreamsPerSession) +
                               " event streams per session");
  Platform::Http::UpgradeToWebSocket(w, r, std::move(subscriber), impl_->options.Stream);
}

Hub::Stats Hub::ReadStats() const {
  return {std::max<std::int64_t>(0, impl_->streams.load(std::memory_order_relaxed)),
          impl_->frames.Value(),
          impl_->resyncs.Value(),
          impl_->keyResyncs.Value(),
          impl_->queueDrops.Value(),
          impl_->waiting.load(std::memory_order_relaxed)};
}

bool Hub::Listening() const {
  return impl_->listening.load();
}

bool Hub::Available() const {
  return impl_->available.load();
}

}  // namespace Events
