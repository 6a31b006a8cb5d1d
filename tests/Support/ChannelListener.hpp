// Platform::Pg::Listener on a thread and loop of its own, recording what it
// hears, for tests that watch a notice channel.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Pg/Listener.hpp"

namespace TestSupport {

// The handlers posted to context_ run on thread_ alone, and only they touch listener_. What the
// callbacks record is read from the test's thread, so payloads_ and both counters are accessed
// under mutex_.
class ChannelListener {
 public:
  ChannelListener(Platform::Pg::ConnectParams params, std::string channel,
                  std::string application,
                  std::chrono::seconds connectTimeout = std::chrono::seconds(10)) {
    Platform::Pg::ListenerEvents events;
    events.Notified = [this](std::vector<std::string> payloads) {
      std::lock_guard lock(mutex_);
      for (auto& p : payloads) payloads_.push_back(std::move(p));
    };
    events.Listening = [this] {
      std::lock_guard lock(mutex_);
      ++listenings_;
    };
    events.Lost = [this](const std::string&) {
      std::lock_guard lock(mutex_);
      ++losses_;
    };
    // Captures copies of the arguments, because the constructor may have returned before thread_
    // runs this.
    boost::asio::post(context_, [=, this] {
      listener_ = Platform::Pg::Listener::Start(context_, params, channel, application, events,
                                                connectTimeout);
    });
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ChannelListener() {
    // Posted after the start handler, so listener_ is set by the time this runs on the loop's only
    // thread.
    boost::asio::post(context_, [this] { listener_->Stop(); });
    // With the guard gone, run() returns once the remaining work is done; without this the join
    // would wait forever.
    work_.reset();
    thread_.join();
  }

  std::vector<std::string> Payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  int Listenings() {
    std::lock_guard lock(mutex_);
    return listenings_;
  }
  int Losses() {
    std::lock_guard lock(mutex_);
    return losses_;
  }

  // Waits up to 10 s for `done` to hold.
  static bool WaitUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so one that already holds succeeds without a
    // sleep.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until `payload` has been heard; everything notified before it
  // (committed earlier) has been heard then too.
  bool Heard(const std::string& payload) {
    // Payloads() hands out a copy under the lock, so the scan itself holds none. An earlier equal
    // payload matches too, so a marker must be unique to mean anything about order.
    return WaitUntil([&] {
      for (const auto& p : Payloads())
        if (p == payload) return true;
      return false;
    });
  }

 private:
  // The hint 1 tells Asio that a single thread runs this context.
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  std::shared_ptr<Platform::Pg::Listener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> payloads_;
  int listenings_ = 0;
  int losses_ = 0;
};

}  // namespace TestSupport
