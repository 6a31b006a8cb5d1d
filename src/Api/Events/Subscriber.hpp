// One event stream, on its loop.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Api/Events/Commands.hpp"
#include "Api/Events/Frames.hpp"
#include "Api/Events/HubImpl.hpp"
#include "Api/Events/Shard.hpp"
#include "Models/Session.hpp"
#include "Platform/Http/WebSocket.hpp"

namespace Events {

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

  void OnOpen(Platform::Http::WebSocket& ws) override {
    ws_ = &ws;
    hub_.streams.fetch_add(1, std::memory_order_relaxed);
    shard_.all.insert(this);
    shard_.byUser[user_].insert(this);
    hub_.followUser(user_, +1);
  }

  void OnMessage(Platform::Http::WebSocket&, std::string_view message, bool binary) override {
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
  const Platform::Uuid& Session() const { return session_; }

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
  const Platform::Uuid session_;
  const Platform::Uuid user_;
  std::set<std::string> keys_;
  std::size_t keyBytes_ = 0;  // of keys_
  Platform::Http::WebSocket* ws_ = nullptr;
  std::optional<Clock::time_point> lastResync_;
  bool reserved_ = false;
};

}  // namespace Events
