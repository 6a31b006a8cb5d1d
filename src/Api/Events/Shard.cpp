/*
 * Hands the hub's events to the streams of one loop, found by key or else by user, and paces their
 * resyncs. A stream resynced too recently comes back through DeferResync, and one timer serves all
 * that wait.
 */
#include "Api/Events/Shard.hpp"

#include "Api/Events/Subscriber.hpp"

namespace Events {

using Platform::Uuid;
using Platform::UuidHash;

namespace {

// Subscribers to send to, copied: a send may end a stream.
template <class Set>
std::vector<Subscriber*> copyOf(const Set& set) {
  return {set.begin(), set.end()};
}

}  // namespace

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
  // A set, so a stream that asks again before its time still gets one resync.
  deferred.insert(s);
  arm(at);
}

void Shard::arm(Clock::time_point at) {
  // One timer covers the earliest time: armed for 50 ms, a request for 80 ms returns here, and
  // resyncDue arms for it after the first firing.
  if (armed_ && *armed_ <= at) return;
  if (!timer_) timer_.emplace(loop);
  armed_ = at;
  timer_->expires_at(at);  // a wait for a later time ends aborted
  timer_->async_wait([this](boost::system::error_code ec) {
    // An aborted wait must leave armed_ alone, as it already holds the newer time.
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
      // Erased first, so that a deferral made within Resync would stay in the set.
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

}  // namespace Events
