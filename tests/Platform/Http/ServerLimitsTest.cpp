// What bounds a connection's hold on the server: the gap between a body's
// bytes, a reply's progress, the number of connections and the memory of
// bodies being read.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/RunningServer.hpp"
#include "Platform/Http/Server.hpp"
#include "Support/HttpClient.hpp"

namespace {

using namespace std::chrono_literals;
using Client = TestSupport::HttpClient;
using HttpTest::Recorder;
using HttpTest::RunningServer;
using Platform::Http::Request;
using Platform::Http::ResponseWriter;

constexpr std::size_t kBig = std::size_t{16} << 20;  // more than both sockets' buffers hold

void writeOk(ResponseWriter& w, Request&) {
  w.Write("ok");
}

// "/big" gets kBig bytes, anything else "ok".
void writeBigOrOk(ResponseWriter& w, Request& r) {
  w.Write(r.Path == "/big" ? std::string(kBig, 'x') : std::string("ok"));
}

bool exchange(Client& c) {
  if (!c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
  auto reply = c.Read();
  return reply && reply->Status == 200;
}

// Whether a new connection gets served within ten seconds: over the
// connection cap each try is closed at once, so this waits for the server
// to have closed one.
bool servedSoon(unsigned short port) {
  for (int i = 0; i < 100; ++i) {
    Client probe(port);
    if (exchange(probe)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A client whose receive buffer is small, so that a large reply stays
// mostly in the server.
std::unique_ptr<Client> smallWindow(unsigned short port) {
  auto c = std::make_unique<Client>(port, "127.0.0.1", false);
  int size = 16 << 10;
  ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  EXPECT_TRUE(c->Connect());
  return c;
}

std::string post(const std::string& path, std::size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

std::string chunk(std::size_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  return head + std::string(size, 'c') + "\r\n";
}

// A request that holds `length` bytes of the body memory: its header is in,
// and the 100 Continue shows that the server took the share; the body is
// still to come.
std::unique_ptr<Client> holding(unsigned short port, std::size_t length) {
  auto c = std::make_unique<Client>(port);
  EXPECT_TRUE(c->Send(post("/holder", length, "Expect: 100-continue\r\n")));
  auto go = c->Read();
  EXPECT_TRUE(go && go->Status == 100);
  return c;
}

TEST(ServerLimits, AGapInABodyLongerThanTheHeaderTimeoutCloses) {
  const char* starts[] = {
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
  };
  for (const char* start : starts) {
    SCOPED_TRACE(start);
    Recorder rec;
    RunningServer server(rec.Handler(), {.ReadHeaderTimeout = 1s, .IdleTimeout = 60s});
    Client c(server.Port());
    ASSERT_TRUE(c.Send(start));
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(rec.Count(), 0u);
  }
}

// A client that stops reading a large reply: the server gives up on it
// once the reply made no progress for the idle time-out.
TEST(ServerLimits, AReplyThatMakesNoProgressIsCut) {
  RunningServer server(writeBigOrOk, {.IdleTimeout = 1s, .MaxConnections = 1});
  auto stuck = smallWindow(server.Port());
  ASSERT_TRUE(stuck->Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got = stuck->ReadExactly(16);  // the reply is under way
  ASSERT_EQ(got, "HTTP/1.1 200 OK\r");
  ASSERT_TRUE(servedSoon(server.Port()));
  // Only what the sockets held when the server stopped writing arrives.
  got += stuck->ReadExactly(kBig + 4096);
  EXPECT_LT(got.size(), kBig);
  EXPECT_GT(got.size(), 16u);
}

// Pauses shorter than the idle time-out, adding up to more than it: the
// time-out bounds each wait for progress, not the whole reply.
TEST(ServerLimits, ASlowReaderGetsTheWholeReply) {
  RunningServer server(writeBigOrOk, {.IdleTimeout = 2s});
  auto reader = smallWindow(server.Port());
  ASSERT_TRUE(reader->Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 5; ++i) {
    got += reader->ReadExactly(std::size_t{1} << 20);
    std::this_thread::sleep_for(500ms);
  }
  auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::size_t total = headEnd + 4 + kBig;
  got += reader->ReadExactly(total - got.size());
  ASSERT_EQ(got.size(), total);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(got.find_first_not_of('x', headEnd + 4), std::string::npos);
  EXPECT_TRUE(exchange(*reader));
}

// Connections past the cap are accepted and closed at once, without a
// request and long before any time-out; those within it are served as
// before, and a closed one makes room again.
TEST(ServerLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  constexpr int kCap = 3;
  RunningServer server(writeOk, {.MaxConnections = kCap});
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < kCap; ++i) {
    open.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(exchange(*open.back())) << i;
  }
  for (int i = 0; i < 2; ++i) {
    Client over(server.Port());
    ASSERT_TRUE(over.Connected());
    EXPECT_TRUE(over.ClosedByPeer()) << i;
  }
  for (auto& c : open) EXPECT_TRUE(exchange(*c));
  open.front().reset();
  EXPECT_TRUE(servedSoon(server.Port()));
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(exchange(*open[i]));
}

// With 600 of 1000 bytes held by a body still on its way, a request whose
// Content-Length passes the 400 left is refused before its body is sent;
// one that fits is served, and so is everything once the first is done.
TEST(ServerLimits, AContentLengthOverWhatIsLeftIsRefusedBeforeItsBody) {
  Recorder rec;
  rec.Reply = [](const Request& r) { return r.Path + " " + std::to_string(r.Body.size()); };
  RunningServer server(rec.Handler(), {.MaxBodyBytes = 1500, .BodyMemory = 1000});
  auto holder = holding(server.Port(), 600);

  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;  // of a request served
  };
  const Case cases[] = {
      {"over what is left", post("/a", 401), 503, ""},
      {"over what is left, asking to continue", post("/a", 401, "Expect: 100-continue\r\n"), 503,
       ""},
      {"over the whole memory", post("/a", 1200), 503, ""},
      {"over the body limit", post("/a", 1501), 413, ""},
      {"exactly what is left", post("/fits", 400) + std::string(400, 'b'), 200, "/fits 400"},
      {"a chunked body within what is left",
       "POST /chunks HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(300) +
           "0\r\n\r\n",
       200, "/chunks 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t seen = rec.Count();
    Client client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->Body, c.body);
      continue;
    }
    EXPECT_EQ(reply->Get("Retry-After"),
              c.status == 503 ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(reply->StatusLine, c.status == 503 ? "HTTP/1.1 503 Service Unavailable"
                                                 : "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(reply->Get("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(rec.Count(), seen);
  }

  ASSERT_TRUE(holder->Send(std::string(600, 'h')));
  auto done = holder->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Body, "/holder 600");
  // Nothing is held any more: the whole memory is there for one body.
  Client whole(server.Port());
  ASSERT_TRUE(whole.Send(post("/whole", 1000) + std::string(1000, 'w')));
  auto reply = whole.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "/whole 1000");
  ASSERT_TRUE(whole.Send("POST /whole HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunk(600) + chunk(400) + "0\r\n\r\n"));
  reply = whole.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "/whole 1000");
}

// A chunked body is counted as its chunks arrive: the chunk that passes what
// is left is refused. The share of a refused body, and of a client that
// leaves before sending its body, comes back once their connections end.
TEST(ServerLimits, AChunkedBodyCountsAgainstTheMemoryAsItArrives) {
  Recorder rec;
  rec.Reply = [](const Request& r) { return r.Path + " " + std::to_string(r.Body.size()); };
  RunningServer server(rec.Handler(), {.BodyMemory = 1000});
  auto holder = holding(server.Port(), 600);
  {
    Client chunked(server.Port());
    ASSERT_TRUE(chunked.Send(
        "POST /chunks HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(300)));
    ASSERT_TRUE(chunked.Send(chunk(200)));
    auto reply = chunked.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 503);
    EXPECT_EQ(reply->Get("Retry-After"), "1");
    EXPECT_TRUE(chunked.ClosedByPeer());
  }
  ASSERT_TRUE(holder->Send(std::string(600, 'h')));
  auto done = holder->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Body, "/holder 600");
  holding(server.Port(), 600).reset();  // leaves before its body

  bool whole = false;
  for (int i = 0; i < 100 && !whole; ++i) {
    Client c(server.Port());
    ASSERT_TRUE(c.Send(post("/whole", 1000) + std::string(1000, 'w')));
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    whole = reply->Status == 200;
    if (!whole) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(whole);
  EXPECT_EQ(rec.Count(), 2u);
}

}  // namespace
