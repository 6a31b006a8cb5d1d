// The streams of one serving loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Api/Events/HubImpl.hpp"

namespace Events {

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
  void CloseSessions(const std::unordered_set<Platform::Uuid, Platform::UuidHash>& ended);
  // `s` gets its resync at `at`, when its last one is ResyncGap old.
  void DeferResync(Subscriber* s, Clock::time_point at);

  Hub::Impl* hub = nullptr;
  asio::io_context& loop;
  std::unordered_map<std::string, std::unordered_set<Subscriber*>> byKey;
  std::unordered_map<Platform::Uuid, std::unordered_set<Subscriber*>, Platform::UuidHash> byUser;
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

}  // namespace Events
