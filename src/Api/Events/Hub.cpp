#include "Api/Events/Hub.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <exception>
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

// Notices whose rows one statement loads at most.
constexpr std::size_t kLoadBatch = 1000;
// Notices waiting beyond this (for the standby, or for their rows) are
// dropped, and every stream told to resync: the database answers slower
// than its writes commit.
constexpr std::size_t kMaxPending = 100000;
// Distinct surprises of the replication stream that are logged; beyond
// them, surprises only resync.
constexpr std::size_t kMaxLoggedSurprises = 64;
constexpr std::string_view kApplication = "quorvel-events";

class Shard;

// One event for the streams that follow its key (a message) or its user (a
// friend request).
struct Event {
  std::optional<std::string> Key;
  Uuid User;
  Frame Text;
};

Frame shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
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
  void released(std::vector<Database::Notice> notices);
  void surprised(const std::string& what);
  void load();
  void loadBatch(std::vector<Database::Notice> batch);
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

  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> keys;
  std::unordered_map<Uuid, std::size_t, UuidHash> users;
  std::unordered_map<Uuid, std::size_t, UuidHash> sessions;  // streams of each
  std::vector<Shard*> shards;

  // The hub's loop only.
  std::shared_ptr<Platform::Pg::ReplicationStream> stream;
  std::optional<Gate> gate;
  std::optional<asio::steady_timer> sessionTimer;
  std::deque<Database::Notice> pending;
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
  void SendAll(const Frame& text);
  void CloseSessions(const std::unordered_set<Uuid, UuidHash>& ended);

  Hub::Impl* hub = nullptr;
  asio::io_context& loop;
  std::unordered_map<std::string, std::unordered_set<Subscriber*>> byKey;
  std::unordered_map<Uuid, std::unordered_set<Subscriber*>, UuidHash> byUser;
  std::unordered_set<Subscriber*> all;

 private:
  // The loop is going: the hub posts nothing to it any more.
  void shutdown() override {
    if (hub != nullptr) hub->removeShard(this);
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
    hub_.streams.fetch_sub(1, std::memory_order_relaxed);
    unsubscribe({keys_.begin(), keys_.end()}, false);
    shard_.all.erase(this);
    forget(shard_.byUser, user_);
    hub_.followUser(user_, -1);
  }

  void Send(const Frame& text) {
    if (ws_ != nullptr) ws_->Send(text);
  }
  void SendEvent(const Frame& text) {
    if (ws_ == nullptr) return;
    hub_.frames.Add();
    ws_->Send(text);
  }
  void Close(std::uint16_t code, std::string_view reason) {
    if (ws_ != nullptr) ws_->Close(code, reason);
  }
  const Uuid& Session() const { return session_; }

 private:
  void send(std::string text) { Send(shared(std::move(text))); }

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
  bool reserved_ = false;
};

// Subscribers to send to, copied: a send may end a stream.
template <class Set>
std::vector<Subscriber*> copyOf(const Set& set) {
  return {set.begin(), set.end()};
}

void Shard::Deliver(const std::vector<Event>& events) {
  for (const auto& e : events) {
    if (e.Key) {
      if (auto it = byKey.find(*e.Key); it != byKey.end())
        for (Subscriber* s : copyOf(it->second)) s->SendEvent(e.Text);
    } else if (auto it = byUser.find(e.User); it != byUser.end()) {
      for (Subscriber* s : copyOf(it->second)) s->SendEvent(e.Text);
    }
  }
}

void Shard::SendAll(const Frame& text) {
  for (Subscriber* s : copyOf(all)) s->Send(text);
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
}

void Hub::Impl::followUser(const Uuid& user, int by) {
  std::lock_guard lock(mutex);
  count(users, user, by);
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
    gate.emplace(context, [this](std::vector<Database::Notice> n) { released(std::move(n)); });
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
      gate->Clear();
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

// Keeps the changes whose association key or user has a stream in this
// process, held until the commit stands on the synchronous standby.
void Hub::Impl::committed(Platform::Pg::Transaction tx) {
  std::vector<Database::Notice> kept;
  {
    std::lock_guard lock(mutex);
    for (const auto& change : tx.Changes) {
      std::string surprise;
      auto notice = Database::ReadNotice(change, surprise);
      if (!surprise.empty()) surprised(surprise);
      if (!notice) continue;
      bool followed = notice->What == Database::Notice::Kind::Message
                          ? keys.contains(notice->Key)
                          : users.contains(notice->UserID);
      if (followed) kept.push_back(std::move(*notice));
    }
  }
  if (kept.empty()) return;
  if (gate->Size() + pending.size() + kept.size() > kMaxPending) {
    gate->Clear();
    waiting.store(0);
    pending.clear();
    Platform::Log::Print("events: too many commits waiting to be shown; streams resync");
    return resyncAll();
  }
  gate->Hold(tx.EndLsn, std::move(kept));
  waiting.store(static_cast<std::int64_t>(gate->Size()));
}

void Hub::Impl::released(std::vector<Database::Notice> notices) {
  waiting.store(static_cast<std::int64_t>(gate->Size()));
  for (auto& n : notices) pending.push_back(std::move(n));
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
      std::vector<Database::Notice> batch;
      while (!pending.empty() && batch.size() < kLoadBatch) {
        batch.push_back(std::move(pending.front()));
        pending.pop_front();
      }
      loadBatch(std::move(batch));
    }
  });
}

void Hub::Impl::loadBatch(std::vector<Database::Notice> batch) {
  using Kind = Database::Notice::Kind;
  std::vector<Uuid> messageIds;
  std::vector<Uuid> requestIds;
  for (const auto& n : batch) (n.What == Kind::Message ? messageIds : requestIds).push_back(n.ID);
  auto [messages, messagesErr] = Database::GetMessagesByIDs(messageIds);
  auto [requests, requestsErr] = Database::GetFriendRequestsByIDs(requestIds);
  if (messagesErr || requestsErr) {
    Platform::Log::Print("events: loading committed rows failed: " +
                         (messagesErr ? messagesErr : requestsErr).message() + "; streams resync");
    return resyncAll();
  }
  std::unordered_map<Uuid, Models::Message*, UuidHash> messageById;
  for (auto& m : messages) {
    Messages::AsListed(m);
    messageById.emplace(m.ID, &m);
  }
  std::unordered_map<Uuid, const Models::FriendRequest*, UuidHash> requestById;
  for (const auto& r : requests) requestById.emplace(r.ID, &r);

  std::vector<Event> events;
  events.reserve(batch.size());
  for (const auto& n : batch) {
    // Rows gone meanwhile (a rejected request) have nothing to tell.
    if (n.What == Kind::Message) {
      auto it = messageById.find(n.ID);
      if (it == messageById.end()) continue;
      if (auto text = MessageFrame(*it->second))
        events.push_back({it->second->AssociationKey, {}, shared(std::move(*text))});
    } else {
      auto it = requestById.find(n.ID);
      if (it == requestById.end()) continue;
      if (auto text = FriendRequestFrame(*it->second))
        events.push_back({std::nullopt, it->second->UserID, shared(std::move(*text))});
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
  Frame text = shared(ResyncFrame());
  std::lock_guard lock(mutex);
  for (Shard* shard : shards) asio::post(shard->loop, [shard, text] { shard->SendAll(text); });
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
    return Api::ErrorReply(w, 429, "at most " + std::to_string(impl_->options.MaxStreamsPerSession) +
                                       " event streams per session");
  Platform::Http::UpgradeToWebSocket(w, r, std::move(subscriber), impl_->options.Stream);
}

Hub::Stats Hub::ReadStats() const {
  return {std::max<std::int64_t>(0, impl_->streams.load(std::memory_order_relaxed)),
          impl_->frames.Value(), impl_->resyncs.Value(),
          impl_->waiting.load(std::memory_order_relaxed)};
}

bool Hub::Listening() const {
  return impl_->listening.load();
}

bool Hub::Available() const {
  return impl_->available.load();
}

}  // namespace Events
