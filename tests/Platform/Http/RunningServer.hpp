// Test support for the server tests: a server on an ephemeral port run on a
// thread of its own, and a handler that records what it saw. Clients are
// TestSupport::HttpClient.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Http/Server.hpp"
#include "Platform/Loop.hpp"
#include "Platform/ThreadPool.hpp"

namespace HttpTest {

// Runs a blocking wait of a test handler on a thread of `pool`: the
// handler's coroutine suspends meanwhile, as it would waiting on the
// database, and its loop goes on serving.
inline void WaitOffLoop(Platform::ThreadPool& pool, const std::function<void()>& wait) {
  Platform::Loop::Offload(pool, wait);
}

// A server on an ephemeral port, served on its own thread until destroyed.
class RunningServer {
 public:
  explicit RunningServer(Platform::Http::Handler handler,
                         Platform::Http::ServerOptions options = {})
      : server_(withTestDefaults(options), std::move(handler)) {
    listenError_ = server_.Listen();
    if (!listenError_) thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~RunningServer() { (void)Stop(); }

  const Platform::Error& ListenError() const { return listenError_; }
  unsigned short Port() const { return server_.Port(); }
  Platform::Http::Server& Server() { return server_; }

  // Stops gracefully and returns what Serve returned.
  Platform::Error Stop() {
    if (thread_.joinable()) {
      server_.Shutdown();
      thread_.join();
    }
    return result_;
  }
  // Waits for Serve to return by itself.
  Platform::Error Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  static Platform::Http::ServerOptions withTestDefaults(Platform::Http::ServerOptions o) {
    o.Port = 0;
    if (o.Threads == 0) o.Threads = 2;
    return o;
  }

  Platform::Http::Server server_;
  Platform::Error listenError_;
  Platform::Error result_;
  std::thread thread_;
};

// Records every request the handler saw and answers with Reply's text for
// it (by default its path).
struct Recorder {
  std::function<std::string(const Platform::Http::Request&)> Reply =
      [](const Platform::Http::Request& r) { return r.Path; };
  std::mutex mutex;
  std::vector<Platform::Http::Request> requests;

  Platform::Http::Handler Handler() {
    return [this](Platform::Http::ResponseWriter& w, Platform::Http::Request& r) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(r);
      }
      w.Write(Reply(r));
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

}  // namespace HttpTest
