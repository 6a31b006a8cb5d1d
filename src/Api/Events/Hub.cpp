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
#include "Api/Messages/MessageHandlers.hpp"
#include "Api/Replies.hpp"
#include "Database/Notices.hpp"
#include "Database/Operations.hpp"
#include "Platform/Log.hpp"
#include "Platform/Loop.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/Pg/Replication.hpp"

namespace Events {

namespace asio = boost::asio;
using Platform::Uuid;
using Platform::UuidHash;
using Platform::Http::WebSocket;
using Frame = std::shared_ptr<const std::string>;

namespace {

// Changes whose rows one statement loads at most.
constexpr std::size_t kLoadBatch = 1000;
// A commit is decoded once it is flushed, a moment before other sessions
// may see its rows (its backend has yet to leave the running
// transactions). Rows not found are asked for again after these pauses
// before they count as deleted (a rejected request); a batch waits for
// them at most their sum, so deleted rows only delay delivery a little.
constexpr std::chrono::milliseconds kUnseenPauses[] = {std::chrono::milliseconds(10),
                                                       std::chrono::milliseconds(50)};
// Distinct surprises of the replication stream that are logged; beyond
// them, surprises only resync.
constexpr std::size_t kMaxLoggedSurprises = 64;
constexpr std::string_view kApplication = "quorvel-events";

using Clock = std::chrono::steady_clock;

class Shard;

// One event for the streams that follow its key (a message) or its user (a
// friend request): a frame, or their resync.
struct Event {
  std::optional<std::string> Key;
  Uuid User;
  Frame Text;
  bool Resync = false;
};

Frame shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The ids of `wanted` that no row of `found` has.
template <class Row>
std::vector<Uuid> unseen(const std::vector<Uuid>& wanted, const std::vector<Row>& found) {
  std::unordered_set<Uuid, UuidHash> seen;
  for (const auto& row : found) seen.insert(row.ID);
  std::vector<Uuid> out;
  for (const auto& id : wanted)
    if (!seen.contains(id)) out.push_back(id);
  return out;
}

// Suspends the calling coroutine of `loop` for `pause`.
void sleepFor(asio::io_context& loop, std::chrono::milliseconds pause) {
  asio::steady_timer timer(loop, pause);
  Platform::Loop::Suspend([&](Platform::Loop::Resume resume) {
    timer.async_wait(
        [resume = std::move(resume)](boost::system::error_code) mutable { std::move(resume)(); });
  });
}

const Frame& resyncFrame() {
  static const Frame frame = shared(ResyncFrame());
  return frame;
}

// The key or user a change is for, as the bounds of waiting changes count
// them: "k" and the association key, or "u" and the user id.
std::string targetOf(const Database::Notice& n) {
  const bool message = n.What == Database::Notice::Kind::Message;
  std::string target(1, message ? 'k' : 'u');
  target += message ? n.Key : n.UserID.String();
  return target;
}

}  // namespace

struct Hub::Impl {
  Impl(Platform::Pg::ConnectParams p, HubOptions o) : options(o), params(std::move(p)) {}

  void start();
  void stop();
  Shard* shardOf(asio::io_context& loop);
  void removeShard(Shard* shard);

  // What the streams of this process follow, counted; under `mutex`.
  void follow(const std::vector<std::string>& keys, int by);
  void followUser(const Uuid& user, int by);
  // A place among the streams of `session` (MaxStreamsPerSession), held
  // from the handshake's acceptance to the stream's end.
  bool reserve(const Uuid& session);
  void release(const Uuid& session);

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
  asio::executor_work_guard<asio::io_context::executor_type> work =
      asio::make_work_guard(context);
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
  std::unordered_map<Uuid, std::size_t, UuidHash> users;
  std::unordered_map<Uuid, std::size_t, UuidHash> sessions;  // streams of each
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

namespace {

class Subscriber;

// The streams of one serving loop, living and dying with the loop; only on
// that loop's thread but for `hub`, which is set once under the hub's mutex.
class Shard final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Shard(asio::execution_context& context)
      : asio::execution_context::service(context), loop(static_cast<asio::io_context&>(context)) {}

  void Deliver(const std::vector<Event>& events);
  void ResyncAll();
  void CloseSessions(const std::unordered_set<Uuid, UuidHash>& ended);
  // `s` gets its resync at `at`, when its last one is ResyncGap old.
  void DeferResync(Subscriber* s, Clock::time_point at);

  Hub::Impl* hub = nullptr;
  asio::io_context& loop;
  std::unordered_map<std::string, std::unordered_set<Subscriber*>> byKey;
  std::unordered_map<Uuid, std::unordered_set<Subscriber*>, UuidHash> byUser;
  std::unordered_set<Subscriber*> all;
  std::unordered_set<Subscriber*> deferred;  // a resync due later

 private:
  void arm(Clock::time_point at);
  void resyncDue();

  std::optional<asio::steady_timer> timer_;  // made when first needed
  std::optional<Clock::time_point> armed_;   // when it fires

  // The loop is going: the hub posts nothing to it any more.
  void shutdown() override {
    if (hub != nullptr) hub->removeShard(this);
    timer_.reset();  // before the loop's timer service goes
    deferred.clear();
  }
};

// One stream, on its loop.
class Subscriber final : public Platform::Http::WebSocketHandler {
 public:
  Subscriber(Hub::Impl& hub, Shard& shard, const Models::Session& session)
      : hub_(hub), shard_(shard), session_(session.ID), user_(session.UserID) {}
  // The place is given back however the stream ends, also when its
  // handshake never completes.
  ~Subscriber() override {
    if (reserved_) hub_.release(session_);
  }
  bool Reserve() { return reserved_ = hub_.reserve(session_); }

  void OnOpen(WebSocket& ws) override {
    ws_ = &ws;
    hub_.streams.fetch_add(1, std::memory_order_relaxed);
    shard_.all.insert(this);
    shard_.byUser[user_].insert(this);
    hub_.followUser(user_, +1);
  }

  void OnMessage(WebSocket&, std::string_view message, bool binary) override {
    if (binary) return send(ErrorFrame("frames must be text"));
    Command command = ReadCommand(message, hub_.options.MaxKeyBytes);
    if (!command.Error.empty()) return send(ErrorFrame(command.Error));
    if (command.What == Command::Action::Subscribe)
      subscribe(command.Keys);
    else
      unsubscribe(command.Keys);
  }

  void OnClosed() override {
    if (ws_ == nullptr) return;  // never opened
    ws_ = nullptr;
    shard_.deferred.erase(this);
    hub_.streams.fetch_sub(1, std::memory_order_relaxed);
    unsubscribe({keys_.begin(), keys_.end()}, false);
    shard_.all.erase(this);
    forget(shard_.byUser, user_);
    hub_.followUser(user_, -1);
  }

  void SendEvent(const Frame& text) {
    if (ws_ == nullptr) return;
    // A client this far behind catches up sooner through the listings.
    if (ws_->Queued() + text->size() > hub_.options.DropQueueBytes) {
      ws_->DropQueued();
      hub_.queueDrops.Add();
      return Resync();
    }
    hub_.frames.Add();
    ws_->Send(text);
  }
  // At most one resync each ResyncGap: those asked for meanwhile go as one
  // at its end, so a stream hears of every gap but is not flooded.
  void Resync() {
    if (ws_ == nullptr) return;
    auto now = Clock::now();
    if (lastResync_ && now < ResyncDue()) return shard_.DeferResync(this, ResyncDue());
    lastResync_ = now;
    ws_->Send(resyncFrame());
  }
  Clock::time_point ResyncDue() const {
    return lastResync_ ? *lastResync_ + hub_.options.ResyncGap : Clock::time_point::min();
  }
  void Close(std::uint16_t code, std::string_view reason) {
    if (ws_ != nullptr) ws_->Close(code, reason);
  }
  const Uuid& Session() const { return session_; }

 private:
  void send(std::string text) {
    if (ws_ != nullptr) ws_->Send(shared(std::move(text)));
  }

  // Answered with the keys it added, not the whole set: an answer is never
  // much longer than its command.
  void subscribe(const std::vector<std::string>& keys) {
    std::vector<std::string> fresh;
    std::set<std::string> seen;
    std::size_t freshBytes = 0;
    for (const auto& key : keys)
      if (!keys_.contains(key) && seen.insert(key).second) {
        fresh.push_back(key);
        freshBytes += key.size();
      }
    if (keys_.size() + fresh.size() > hub_.options.MaxKeys)
      return send(ErrorFrame("at most " + std::to_string(hub_.options.MaxKeys) +
                             " association keys per stream"));
    if (keyBytes_ + freshBytes > hub_.options.MaxKeysBytes)
      return send(ErrorFrame("at most " + std::to_string(hub_.options.MaxKeysBytes) +
                             " bytes of association keys per stream"));
    for (const auto& key : fresh) {
      keys_.insert(key);
      shard_.byKey[key].insert(this);
    }
    keyBytes_ += freshBytes;
    hub_.follow(fresh, +1);
    send(SubscriptionFrame(Subscription::Subscribed, fresh, keys_.size()));
  }

  void unsubscribe(const std::vector<std::string>& keys, bool answer = true) {
    std::vector<std::string> gone;
    for (const auto& key : keys) {
      if (keys_.erase(key) == 0) continue;
      forget(shard_.byKey, key);
      keyBytes_ -= key.size();
      gone.push_back(key);
    }
    hub_.follow(gone, -1);
    if (answer) send(SubscriptionFrame(Subscription::Unsubscribed, gone, keys_.size()));
  }

  template <class Map, class K>
  void forget(Map& map, const K& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    it->second.erase(this);
    if (it->second.empty()) map.erase(it);
  }

  Hub::Impl& hub_;
  Shard& shard_;
  const Uuid session_;
  const Uuid user_;
  std::set<std::string> keys_;
  std::size_t keyBytes_ = 0;  // of keys_
  WebSocket* ws_ = nullptr;
  std::optional<Clock::time_point> lastResync_;
  bool reserved_ = false;
};

// Subscribers to send to, copied: a send may end a stream.
template <class Set>
std::vector<Subscriber*> copyOf(const Set& set) {
  return {set.begin(), set.end()};
}

void Shard::Deliver(const std::vector<Event>& events) {
  auto send = [](const Event& e, const std::unordered_set<Subscriber*>& to) {
    for (Subscriber* s : copyOf(to)) {
      if (e.Resync)
        s->Resync();
      else
        s->SendEvent(e.Text);
    }
  };
  for (const auto& e : events) {
    if (e.Key) {
      if (auto it = byKey.find(*e.Key); it != byKey.end()) send(e, it->second);
    } else if (auto it = byUser.find(e.User); it != byUser.end()) {
      send(e, it->second);
    }
  }
}

void Shard::ResyncAll() {
  for (Subscriber* s : copyOf(all)) s->Resync();
}

void Shard::DeferResync(Subscriber* s, Clock::time_point at) {
  deferred.insert(s);
  arm(at);
}

void Shard::arm(Clock::time_point at) {
  if (armed_ && *armed_ <= at) return;
  if (!timer_) timer_.emplace(loop);
  armed_ = at;
  timer_->expires_at(at);  // a wait for a later time ends aborted
  timer_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    armed_.reset();
    resyncDue();
  });
}

void Shard::resyncDue() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (Subscriber* s : copyOf(deferred)) {
    if (s->ResyncDue() <= now) {
      deferred.erase(s);
      s->Resync();
    } else if (!next || s->ResyncDue() < *next) {
      next = s->ResyncDue();
    }
  }
  if (next) arm(*next);
}

void Shard::CloseSessions(const std::unordered_set<Uuid, UuidHash>& ended) {
  for (Subscriber* s : copyOf(all))
    if (ended.contains(s->Session())) s->Close(Platform::Http::kClosePolicy, "session ended");
}

template <class Map, class K>
void count(Map& map, const K& key, int by) {
  if (by > 0) {
    ++map[key];
    return;
  }
  auto it = map.find(key);
  if (it != map.end() && --it->second == 0) map.erase(it);
}

}  // namespace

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
    stream = Platform::Pg::ReplicationStream::Start(context, params,
                                                   std::string(Database::kEventsPublication),
                                                   std::string(kApplication), std::move(events));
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
  gate->Hold(tx.EndLsn, std::move(kept));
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

// One coroutine loads batch after batch, so that events leave in the order
// their commits came.
void Hub::Impl::load() {
  if (loading || stopping) return;
  loading = true;
  Platform::Loop::Spawn(context, [this] {
    struct Done {
      bool& loading;
      ~Done() { loading = false; }
    } done{loading};
    while (!pending.empty()) {
      std::vector<Change> batch;
      while (!pending.empty() && batch.size() < kLoadBatch) {
        uncount(pending.front());
        batch.push_back(std::move(pending.front()));
        pending.pop_front();
      }
      loadBatch(std::move(batch));
    }
  });
}

std::uint64_t Hub::Impl::markFollowed(const std::vector<Change>& batch,
                                      std::vector<char>& wanted) {
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Change& c = batch[i];
    wanted[i] = c.Resync || (c.Notice.What == Database::Notice::Kind::Message
                                 ? keys.contains(c.Notice.Key)
                                 : users.contains(c.Notice.UserID));
  }
  return followings;
}

// Loads the rows that streams here follow, and only those. Their commits
// were let through once the standby had them, and become visible to other
// sessions a moment later, so a stream that begins to follow a key from
// then on finds them on its first page. One that began while the rows
// loaded may have fetched its page before: the rows followed then are
// loaded too.
void Hub::Impl::loadBatch(std::vector<Change> batch) {
  using Kind = Database::Notice::Kind;
  std::vector<char> wanted(batch.size()), asked(batch.size());
  std::uint64_t followed = markFollowed(batch, wanted);
  std::vector<Models::Message> messages;
  std::vector<Models::FriendRequest> requests;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Uuid> messageIds;
    std::vector<Uuid> requestIds;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Change& c = batch[i];
      if (!wanted[i] || asked[i] || c.Resync) continue;
      asked[i] = 1;
      (c.Notice.What == Kind::Message ? messageIds : requestIds).push_back(c.Notice.ID);
    }
    for (std::size_t attempt = 0; !messageIds.empty() || !requestIds.empty(); ++attempt) {
      auto [moreMessages, messagesErr] = Database::GetMessagesByIDs(messageIds);
      auto [moreRequests, requestsErr] = Database::GetFriendRequestsByIDs(requestIds);
      if (messagesErr || requestsErr) {
        Platform::Log::Print("events: loading committed rows failed: " +
                             (messagesErr ? messagesErr : requestsErr).message() +
                             "; streams resync");
        return resyncAll();
      }
      messageIds = unseen(messageIds, moreMessages);
      requestIds = unseen(requestIds, moreRequests);
      std::move(moreMessages.begin(), moreMessages.end(), std::back_inserter(messages));
      std::move(moreRequests.begin(), moreRequests.end(), std::back_inserter(requests));
      if (attempt == std::size(kUnseenPauses)) break;
      if (messageIds.empty() && requestIds.empty()) break;
      sleepFor(context, kUnseenPauses[attempt]);
      if (stopping) return;
    }
    if (pass == 0 && markFollowed(batch, wanted) == followed) break;
  }
  std::unordered_map<Uuid, Models::Message*, UuidHash> messageById;
  for (auto& m : messages) {
    Messages::AsListed(m);
    messageById.emplace(m.ID, &m);
  }
  std::unordered_map<Uuid, const Models::FriendRequest*, UuidHash> requestById;
  for (const auto& r : requests) requestById.emplace(r.ID, &r);

  // An event too long for one frame goes as its hint, so that one large
  // row cannot fill a stream's queue.
  auto fits = [&](std::optional<std::string>& text) {
    return text && text->size() <= options.MaxEventBytes;
  };
  std::vector<Event> events;
  events.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Change& c = batch[i];
    const Database::Notice& n = c.Notice;
    if (c.All) {  // after every event before it
      toShards(std::move(events));
      events.clear();
      resyncAll();
      continue;
    }
    if (!asked[i] && !c.Resync) continue;  // followed by no stream here
    if (c.Resync) {
      if (n.What == Kind::Message)
        events.push_back({n.Key, {}, nullptr, true});
      else
        events.push_back({std::nullopt, n.UserID, nullptr, true});
      continue;
    }
    // Rows gone meanwhile (a rejected request) have nothing to tell.
    if (n.What == Kind::Message) {
      auto it = messageById.find(n.ID);
      if (it == messageById.end()) continue;
      const Models::Message& m = *it->second;
      auto text = MessageFrame(m);
      if (!fits(text)) {
        if (!text) continue;  // as the listing would fail
        text = MessageHintFrame(m.AssociationKey, m.ID);
      }
      events.push_back({m.AssociationKey, {}, shared(std::move(*text))});
    } else {
      auto it = requestById.find(n.ID);
      if (it == requestById.end()) continue;
      const Models::FriendRequest& r = *it->second;
      auto text = FriendRequestFrame(r);
      if (!fits(text)) {
        if (!text) continue;
        text = FriendRequestHintFrame(r.ID);
      }
      events.push_back({std::nullopt, r.UserID, shared(std::move(*text))});
    }
  }
  toShards(std::move(events));
}

void Hub::Impl::toShards(std::vector<Event> events) {
  if (events.empty()) return;
  auto all = std::make_shared<const std::vector<Event>>(std::move(events));
  std::lock_guard lock(mutex);
  for (Shard* shard : shards) asio::post(shard->loop, [shard, all] { shard->Deliver(*all); });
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
    if (ec) return;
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
    std::lock_guard lock(mutex);
    ids.reserve(sessions.size());
    for (const auto& [id, n] : sessions) ids.push_back(id);
  }
  if (ids.empty()) return;
  auto [live, err] = Database::GetLiveSessionIDs(ids);
  if (err) return;
  std::unordered_set<Uuid, UuidHash> alive(live.begin(), live.end());
  auto ended = std::make_shared<std::unordered_set<Uuid, UuidHash>>();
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
