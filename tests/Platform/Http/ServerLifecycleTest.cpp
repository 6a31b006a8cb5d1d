// The server's life: listening, timeouts, concurrency, accept failures and
// stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/RunningServer.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Time.hpp"
#include "Support/CaptureStderr.hpp"
#include "Support/HttpClient.hpp"

namespace {

using namespace std::chrono_literals;
using Client = TestSupport::HttpClient;
using HttpTest::RunningServer;
using Platform::Http::Request;
using Platform::Http::ResponseWriter;
using TestSupport::CaptureStderr;

constexpr auto kGuard = 10s;  // fails a test that would otherwise hang

void writeOk(ResponseWriter& w, Request&) {
  w.Write("ok");
}

bool exchange(Client& c, const std::string& path = "/") {
  if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
  auto reply = c.Read();
  return reply && reply->Status == 200;
}

// A handler that waits until released, so a test can hold a request in
// flight.
class Gate {
 public:
  // The returned handler keeps a pointer to this Gate, so the tests declare the Gate before the
  // server that runs it. Only /slow waits; other paths are answered at once.
  Platform::Http::Handler Handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.Path == "/slow") {
        HttpTest::WaitOffLoop(*waits_, [this] {
          std::unique_lock lock(mutex_);
          ++entered_;
          changed_.notify_all();
          // No time limit here: a /slow request stays until Open is called. One that arrives after
          // Open finds open_ set and passes straight through.
          changed_.wait(lock, [this] { return open_; });
        });
      }
      w.Write("done " + r.Path);
    };
  }
  // Waits until every released wait has handed its request back.
  void Join() { waits_.reset(); }
  // entered_ is never lowered, so n counts all waits since the Gate was made, not those still
  // inside.
  bool WaitEntered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
  // Declared last and so destroyed first, while the mutex and condition its waits use still exist.
  // It is a pointer so that Join can end it early; after that no /slow request may come, since the
  // handler dereferences it.
  std::unique_ptr<Platform::ThreadPool> waits_ = std::make_unique<Platform::ThreadPool>(4);
};

TEST(ServerLifecycle, ListenReportsABusyPort) {
  RunningServer first(writeOk);
  ASSERT_FALSE(first.ListenError());
  Platform::Http::Server second({.Port = first.Port()}, writeOk);
  auto error = second.Listen();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(),
            "listen tcp :" + std::to_string(first.Port()) + ": bind: address already in use");
  // Serve passes the same failure on.
  EXPECT_EQ(second.Serve().message(), error.message());
}

TEST(ServerLifecycle, ShutdownBeforeServeReturnsAtOnce) {
  Platform::Http::Server server({.Port = 0}, writeOk);
  ASSERT_FALSE(server.Listen());
  server.Shutdown();
  EXPECT_FALSE(server.Serve());
}

TEST(ServerLifecycle, ReadHeaderTimeoutClosesSlowClients) {
  RunningServer server(writeOk, {.ReadHeaderTimeout = 1s});
  Client silent(server.Port());
  Client slow(server.Port());
  // The header never gets its closing blank line, so having sent some bytes doesn't save this
  // client. The silent one sends none at all.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(slow.ClosedByPeer());
  EXPECT_TRUE(silent.ClosedByPeer());
}

// The header time-out bounds each gap between a body's bytes, not the
// whole body.
TEST(ServerLifecycle, ReadHeaderTimeoutLeavesSlowBodiesAlone) {
  RunningServer server(writeOk, {.ReadHeaderTimeout = 1s});
  Client c(server.Port());
  // Announces four bytes and sends one. The other three follow 600ms apart, about 1.8s in all:
  // longer than the 1s limit, yet no single gap reaches it.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\na"));
  for (const char* part : {"b", "c"}) {
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(c.Send(part));
  }
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.Send("d"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
}

TEST(ServerLifecycle, IdleTimeoutClosesKeepAliveConnections) {
  RunningServer server(writeOk, {.IdleTimeout = 1s});
  Client c(server.Port());
  ASSERT_TRUE(exchange(c));
  EXPECT_TRUE(c.ClosedByPeer());
}

// Handlers waiting at once on one loop: each suspends, and the loop takes
// the next connection's request meanwhile.
TEST(ServerLifecycle, ConnectionsAreServedInParallel) {
  constexpr int kConnections = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  Platform::ThreadPool waits(kConnections);
  // Each handler waits until all are inside at once.
  RunningServer server(
      [&](ResponseWriter& w, Request&) {
        bool together = false;
        HttpTest::WaitOffLoop(waits, [&] {
          std::unique_lock lock(mutex);
          ++inside;
          changed.notify_all();
          // inside only grows, so the test for equality stays true once the fourth handler enters.
          // If the loop were held up by the first handler, that one would time out after 10s and
          // answer "alone".
          together = changed.wait_for(lock, kGuard, [&] { return inside == kConnections; });
        });
        w.Write(together ? "together" : "alone");
      },
      {.Threads = 1});
  std::vector<std::unique_ptr<Client>> clients;
  // Send every request before reading a reply: no reply is written until all four handlers are
  // inside.
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  for (auto& c : clients) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "together");
  }
}

TEST(ServerLifecycle, GracefulStopFinishesTheRequestInFlight) {
  Gate gate;
  RunningServer server(gate.Handler());
  Client idle(server.Port());
  ASSERT_TRUE(exchange(idle));
  Client busy(server.Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered(1));

  std::atomic<bool> stopped = false;
  // Starts as an error, so the check at the end passes only if Stop has stored its own result.
  Platform::Error result{"not returned"};
  // Stop blocks until the request in flight is done, so it needs its own thread; the test itself
  // has to open the gate.
  std::thread stopper([&] {
    result = server.Stop();
    stopped = true;
  });
  // Idle connections go at once, and nothing new is accepted...
  EXPECT_TRUE(idle.ClosedByPeer());
  Client late(server.Port());
  EXPECT_FALSE(late.Connected());
  // ...while the request in flight still holds Serve.
  EXPECT_FALSE(stopped);
  gate.Open();
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "done /slow");
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByPeer());
  // result is written by the other thread without a lock, so it is read only after the join.
  stopper.join();
  EXPECT_FALSE(result) << result.message();
}

TEST(ServerLifecycle, GracefulStopGivesUpAfterShutdownTimeout) {
  Gate gate;
  {
    RunningServer server(gate.Handler(), {.ShutdownTimeout = 1s});
    Client busy(server.Port());
    ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(gate.WaitEntered(1));
    EXPECT_FALSE(server.Stop());  // returns although the handler still runs
    EXPECT_FALSE(busy.Read());
    // The wait must end and hand back its request while server still exists, so both calls come
    // before the block closes. Open goes first, as Join would otherwise wait for a handler nobody
    // releases.
    gate.Open();
    gate.Join();
  }
}

TEST(ServerLifecycle, SignalsStopTheServerGracefully) {
  RunningServer server(writeOk, {.HandleSignals = true});
  Client c(server.Port());
  ASSERT_TRUE(exchange(c));  // serving, so the signals are handled by now
  // The signal goes to the whole test process, whose default response to SIGTERM is to end.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_FALSE(server.Join());
  EXPECT_TRUE(c.ClosedByPeer());
}

// Uses up every free descriptor until destroyed.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::dup(spare);
    rlimit low = saved_;
    // dup gives the lowest free number, so everything below probe is taken. With 0 to 11 open,
    // probe is 12 and the limit becomes 13: once 12 is taken again, no number is left. Only the
    // soft limit changes, so it can be raised again later.
    low.rlim_cur = static_cast<rlim_t>(probe + 1);
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(spare)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

std::vector<std::string> acceptErrors(const CaptureStderr& log) {
  const std::string text = log.Text();
  std::vector<std::string> out;
  // Counts only lines that end in a newline, so a message still being written isn't taken half
  // done.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.find("http: Accept error: ") != std::string::npos) out.push_back(line);
  }
  return out;
}

bool waitForAcceptErrors(const CaptureStderr& log, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (acceptErrors(log).size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ServerLifecycle, TemporaryAcceptErrorsBackOffAndRecover) {
  (void)Platform::Time::Now().LogStamp();  // the time zone is loaded before descriptors run out
  CaptureStderr log;
  RunningServer server(writeOk);
  const std::string prefix =
      "http: Accept error: accept tcp [::]:" + std::to_string(server.Port()) +
      ": accept4: too many open files; retrying in ";

  std::size_t firstRound;
  {
    // Made without connecting, so that its socket exists before the descriptors run out and
    // Connect needs no new one.
    Client c(server.Port(), "127.0.0.1", false);
    {
      DescriptorExhaustion exhaustion(log.Fd());
      ASSERT_TRUE(c.Connect());  // completed by the kernel; accept(2) has no descriptor for it
      ASSERT_TRUE(waitForAcceptErrors(log, 2));
    }
    EXPECT_TRUE(exchange(c));
    // Read after the exchange, when accept has worked again, so the count covers the whole first
    // round. It is at least 2.
    firstRound = acceptErrors(log).size();
  }
  {
    Client c(server.Port(), "127.0.0.1", false);
    {
      DescriptorExhaustion exhaustion(log.Fd());
      ASSERT_TRUE(c.Connect());
      ASSERT_TRUE(waitForAcceptErrors(log, firstRound + 1));
    }
    EXPECT_TRUE(exchange(c));
  }
  auto lines = acceptErrors(log);
  ASSERT_GT(lines.size(), firstRound);
  // The pause doubles from 5ms, and a successful accept starts it over.
  const char* pauses[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  // The index stops at 8, the last entry: after 640ms the next doubling would be 1280ms, but the
  // pause is held at 1s. substr(20) drops the characters before the message.
  for (std::size_t i = 0; i < firstRound; ++i)
    EXPECT_EQ(lines[i].substr(20), prefix + pauses[std::min<std::size_t>(i, 8)]);
  EXPECT_EQ(lines[firstRound].substr(20), prefix + "5ms");
}

// The listening socket of a server, found among the process's descriptors.
int listeningSocket(unsigned short port) {
  for (int fd = 3; fd < 65536; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    // Accepted connections have the same local port as the listener; SO_ACCEPTCONN tells them
    // apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening)
      continue;
    if (addr.ss_family == AF_INET6 &&
        ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port) == port)
      return fd;
  }
  return -1;
}

TEST(ServerLifecycle, FatalAcceptErrorEndsServe) {
  RunningServer server(writeOk);
  Client c(server.Port());
  ASSERT_TRUE(exchange(c));
  int fd = listeningSocket(server.Port());
  ASSERT_GE(fd, 0);
  // Shutting a listening socket down makes every further accept fail.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // Nobody asked the server to stop, so Join returns on its own only because Serve gave up, and
  // passes on the accept error.
  auto error = server.Join();
  EXPECT_EQ(error.message(),
            "accept tcp [::]:" + std::to_string(server.Port()) + ": accept4: invalid argument");
  EXPECT_TRUE(c.ClosedByPeer());
}

}  // namespace
