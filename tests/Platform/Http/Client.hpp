// Test support for the server tests: a server on an ephemeral port run on a
// thread of its own, and a plain POSIX socket client that reads replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Http/Server.hpp"
#include "Platform/Loop.hpp"
#include "Platform/ThreadPool.hpp"

namespace HttpTest {

struct Reply {
  int Status = 0;
  std::string StatusLine;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;

  bool Has(std::string_view name) const { return Get(name).has_value(); }
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [n, v] : Fields)
      if (Platform::Http::EqualFold(n, name)) return v;
    return std::nullopt;
  }
};

class Client {
 public:
  // Connects at once unless told not to (see Connect).
  explicit Client(unsigned short port, const char* host = "127.0.0.1", bool connectNow = true)
      : port_(port), host_(host) {
    v6_ = std::string_view(host).find(':') != std::string_view::npos;
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // A stuck exchange fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connectNow) Connect();
  }

  bool Connect() {
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port_);
      ::inet_pton(AF_INET6, host_, &a.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      ::inet_pton(AF_INET, host_, &a.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    return connected_;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads exactly `n` bytes (fewer when the connection ends first).
  std::string ReadExactly(std::size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }

  // One reply; the body is framed by Content-Length, absent for 1xx, 204,
  // 304 and replies to HEAD. nullopt when the connection ends first.
  std::optional<Reply> Read(bool toHead = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    Reply r;
    std::size_t lineEnd = head.find("\r\n");
    r.StatusLine = head.substr(0, lineEnd);
    if (r.StatusLine.size() < 12) return std::nullopt;
    r.Status = std::atoi(r.StatusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.Fields.emplace_back(line.substr(0, colon), value);
    }
    bool bodiless = toHead || r.Status < 200 || r.Status == 204 || r.Status == 304;
    if (!bodiless) {
      if (auto length = r.Get("Content-Length")) {
        std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
        r.Body = ReadExactly(n);
        if (r.Body.size() != n) return std::nullopt;
      }
    }
    return r;
  }

  // Whether the server closes the connection without sending anything more.
  bool ClosedByPeer() {
    if (!buffer_.empty()) return false;
    char c;
    for (;;) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

  // Bytes received but not yet read as a reply.
  const std::string& Pending() const { return buffer_; }

 private:
  bool fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  unsigned short port_;
  const char* host_;
  bool v6_ = false;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A server on an ephemeral port, served on its own thread until destroyed.
// Runs a blocking wait of a test handler on a thread of `pool`: the
// handler's coroutine suspends meanwhile, as it would waiting on the
// database, and its loop goes on serving.
inline void WaitOffLoop(Platform::ThreadPool& pool, const std::function<void()>& wait) {
  Platform::Loop::Offload(pool, wait);
}

class RunningServer {
 public:
  explicit RunningServer(Platform::Http::Handler handler,
                         Platform::Http::ServerOptions options = {})
      : server_(withTestDefaults(options), std::move(handler)) {
    listenError_ = server_.Listen();
    if (!listenError_) thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~RunningServer() { Stop(); }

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
