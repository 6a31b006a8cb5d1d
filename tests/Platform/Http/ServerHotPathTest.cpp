// The worker's inline read of a connection's next request: what arrives
// after a reply is taken up, refused or handed back as a fresh request would be.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/RunningServer.hpp"
#include "Platform/Http/Server.hpp"
#include "Support/HttpClient.hpp"

namespace {

using namespace std::chrono_literals;
using Client = TestSupport::HttpClient;
using HttpTest::RunningServer;
using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// Answers with the path and the body, so that a test sees both arrive.
struct Recorder : HttpTest::Recorder {
  // Replaces the base's default reply. A GET without a body to "/a" is answered "/a|", with
  // nothing after the bar.
  Recorder() {
    Reply = [](const Request& r) { return r.Path + "|" + r.Body; };
  }
};

// One bodyless GET and its reply on an open connection. False covers a failed send, a missing
// reply, a status other than 200 and a body that belongs to another path, so a mixed-up reply is
// caught too.
bool swap1(Client& c, const std::string& path = "/") {
  if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
  auto reply = c.Read();
  return reply && reply->Status == 200 && reply->Body == path + "|";
}

// A reply too large to compare in a failure message.
bool fetches(Client& c, const std::string& path, const std::string& body) {
  if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
  auto reply = c.Read();
  return reply && reply->Status == 200 && reply->Body == body;
}

TEST(HotPath, ManyExchangesWithBodiesAndParts) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port());
  for (int i = 0; i < 2000; ++i) {
    // Body lengths cycle from 0 to 6, so every seventh request (i = 0, 7, 14...) declares
    // Content-Length 0 and the next one carries a body again.
    std::string body = std::string(static_cast<std::size_t>(i % 7), 'x');
    std::string req = "POST /p" + std::to_string(i) + "?q=" + std::to_string(i) +
                      " HTTP/1.1\r\nHost: h\r\nX-N: " + std::to_string(i) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->Body, "/p" + std::to_string(i) + "|" + body);
  }
  // The server is still running here and its handler appends to the same vector under this mutex.
  // Index i matches request i because the client sent each request only after reading the previous
  // reply.
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.requests.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(rec.requests[i].RawQuery, "q=" + std::to_string(i));
    EXPECT_EQ(rec.requests[i].Header.Get("X-N"), std::to_string(i));
    EXPECT_EQ(rec.requests[i].ContentLength, i % 7);
  }
}

// A connection goes between replies sent at once, large replies that wait
// for the socket, and pauses that leave it idle; no request may be lost or
// answered twice.
TEST(HotPath, MovesBetweenWritingAndIdle) {
  // 4 MiB. The handler refers to this string rather than owning it, so it is declared before the
  // server and outlives it.
  const std::string large(4 << 20, 'z');
  RunningServer server(
      [&](ResponseWriter& w, Request& r) { w.Write(r.Path == "/large" ? large : r.Path + "|"); });
  Client c(server.Port());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(swap1(c, "/a" + std::to_string(i))) << i;
    ASSERT_TRUE(swap1(c, "/b" + std::to_string(i))) << i;
    // Rounds 0, 3, 6... follow two small replies with a large one and go straight on; the others
    // pause 3 ms so that the connection falls idle before its next request.
    if (i % 3 == 0) {
      ASSERT_TRUE(fetches(c, "/large", large)) << i;
    } else {
      std::this_thread::sleep_for(3ms);
    }
  }
}

// A handler that waits holds up no other request on its loop: with a single
// loop, requests of another connection are answered meanwhile, large ones
// included, and the waiting request is answered once released.
TEST(HotPath, AWaitingHandlerHoldsUpNoOtherRequest) {
  const std::string large(4 << 20, 'z');
  // The handler uses the mutex, the condition, both flags and the pool by reference. They are
  // declared before the server, so they are destroyed only after its destructor has stopped it.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;
  Platform::ThreadPool waits(1);
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/slow") {
          HttpTest::WaitOffLoop(waits, [&] {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            // The wait releases the mutex, which lets the test thread see entered and later set
            // open. The predicate keeps a spurious wakeup from releasing the handler early.
            changed.wait(lock, [&] { return open; });
          });
        }
        w.Write(r.Path == "/quick/large" ? large : r.Path + "|");
      },
      {.Threads = 1});
  Client slow(server.Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock lock(mutex);
    // The quick requests must not start until the slow handler is really waiting, or they could
    // all be answered before it and prove nothing. The 10 s limit turns a handler that never
    // starts into a failure.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  Client c(server.Port());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(swap1(c, "/quick/" + std::to_string(i))) << i;
    if (i % 5 == 0) {
      ASSERT_TRUE(fetches(c, "/quick/large", large)) << i;
    }
  }
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  auto reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "/slow|");
  // The second connection goes on after the release, now with 2 ms pauses in rounds 0, 4, 8..., to
  // show that the loop still serves it once the waiting handler has resumed.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(swap1(c, "/quick/" + std::to_string(i))) << i;
    if (i % 4 == 0) std::this_thread::sleep_for(2ms);
  }
}

TEST(HotPath, ChunkedAndExpectAfterAReply) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(swap1(c));
    ASSERT_TRUE(c.Send(
        "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "/c|abc");
    // Only the header goes out. The two body bytes are held back until the interim 100 has been
    // read, and the final reply to the same request comes after them.
    ASSERT_TRUE(
        c.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = c.Read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->Status, 100);
    ASSERT_TRUE(c.Send("hi"));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "/e|hi");
  }
}

struct Case {
  const char* name;
  std::string request;
  int status;
};

// Each bad request follows a good one on the same connection. With MaxBodyBytes at 10, "toolarge"
// declares 11 bytes, while "chunkedlarge" sends two chunks of 6: each fits alone, and only their
// sum of 12 exceeds the limit.
TEST(HotPath, RejectsAsSecondRequest) {
  std::vector<Case> cases = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"space", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"escape", "GET /a%zzb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"toolarge", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789a", 413},
      {"chunkedlarge",
       "POST / HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n",
       413},
      {"header", "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& k : cases) {
    for (int round = 0; round < 20; ++round) {
      // A new recorder and server each round keep the count below exact: 1 is the good request
      // from swap1, so the refused one never reached the handler.
      Recorder rec;
      RunningServer server(rec.Handler(), {.MaxBodyBytes = 10});
      Client c(server.Port());
      ASSERT_TRUE(swap1(c)) << k.name;
      ASSERT_TRUE(c.Send(k.request)) << k.name;
      auto r = c.Read();
      ASSERT_TRUE(r) << k.name;
      EXPECT_EQ(r->Status, k.status) << k.name;
      EXPECT_EQ(r->Get("Connection"), "close") << k.name;
      EXPECT_TRUE(c.ClosedByPeer()) << k.name;
      EXPECT_EQ(rec.Count(), 1u) << k.name;
    }
  }
}

TEST(HotPath, SplitHeaderAfterAReplyIsReadWhole) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(swap1(c));
    ASSERT_TRUE(c.Send("GET /split HTTP/1.1\r\nHo"));
    // Odd rounds resume after 1 ms and even rounds after 300 ms, so the rest of the header arrives
    // both almost at once and after a clear gap.
    std::this_thread::sleep_for(i % 2 ? 1ms : 300ms);
    ASSERT_TRUE(c.Send("st: h\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "/split|");
  }
}

TEST(HotPath, StalledSecondHeaderTimesOut) {
  Recorder rec;
  RunningServer server(rec.Handler(), {.ReadHeaderTimeout = 1s, .IdleTimeout = 5s});
  Client c(server.Port());
  ASSERT_TRUE(swap1(c));
  ASSERT_TRUE(c.Send("GET /stall HTTP/1.1\r\nHo"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer());
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds tell the two timeouts apart: a close near 1 s comes from ReadHeaderTimeout, whereas
  // IdleTimeout would take 5 s and break the 3 s limit.
  EXPECT_GT(took, 800ms);
  EXPECT_LT(took, 3s);
}

TEST(HotPath, GracefulStopRightAfterAReplyClosesAtOnce) {
  for (int i = 0; i < 20; ++i) {
    Recorder rec;
    RunningServer server(rec.Handler(), {.ShutdownTimeout = 10s});
    Client c(server.Port());
    ASSERT_TRUE(swap1(c));
    auto start = std::chrono::steady_clock::now();
    // A false error means that Serve ended without one. The client still holds its connection
    // open, so finishing within 1 s shows that an idle connection does not use up the 10 s
    // ShutdownTimeout.
    EXPECT_FALSE(server.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST(HotPath, ManyConnectionsAtOnce) {
  Recorder rec;
  RunningServer server(rec.Handler());
  std::vector<std::thread> threads;
  // Shared by all client threads, hence atomic. Failures are counted rather than asserted in the
  // threads, and the total is read after the joins: 16 threads times 300 exchanges is 4800.
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      Client c(server.Port());
      for (int i = 0; i < 300; ++i)
        if (swap1(c, "/t" + std::to_string(t))) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16 * 300);
}

// Keeps opening connections, with up to 50 requests on each, until told to stop. A failed send or
// read just ends that connection, since a server shutting down may cut exchanges off; done counts
// the replies that did arrive.
void hammer(RunningServer& server, std::atomic<bool>& stop, std::atomic<int>& done) {
  while (!stop.load()) {
    Client c(server.Port());
    for (int i = 0; i < 50 && !stop.load(); ++i) {
      if (!c.Send("GET /h HTTP/1.1\r\nHost: h\r\n\r\n")) break;
      auto r = c.Read();
      if (!r) break;
      ++done;
    }
  }
}

TEST(HotPath, StopsUnderLoad) {
  // The first pass gives running requests 2 s to finish, the second sets ShutdownTimeout to 0.
  // Both must stop without an error.
  for (int forced = 0; forced < 2; ++forced) {
    for (int round = 0; round < 10; ++round) {
      auto handler = [](ResponseWriter& w, Request&) {
        // About a quarter of the requests sleep for up to 1999 microseconds, so that a stop is
        // likely to find some handlers still at work.
        if (std::rand() % 4 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 2000));
        w.Write("x");
      };
      std::atomic<bool> stop{false};
      std::atomic<int> done{0};
      std::vector<std::thread> clients;
      {
        RunningServer server(handler, {.ShutdownTimeout = forced ? 0s : 2s});
        for (int t = 0; t < 8; ++t) clients.emplace_back([&] { hammer(server, stop, done); });
        std::this_thread::sleep_for(50ms);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(server.Stop());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        // Set only after Stop has returned, so the clients press on throughout the shutdown. They
        // are joined inside this block because they use the server by reference.
        stop = true;
        for (auto& t : clients) t.join();
      }
      // At least one reply must have arrived, or the server was never stopped under load.
      EXPECT_GT(done.load(), 0);
    }
  }
}

}  // namespace
