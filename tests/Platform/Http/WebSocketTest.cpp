// WebSocket streams on the server's connections: the hand-over after the
// handshake (bytes the client sent early included), the handshake's
// refusals, the message limit and the close of a client that stops reading,
// pings and missed or unasked pongs, the graceful stop's 1001, and streams
// counted as connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Http/WebSocket.hpp"
#include "Platform/Time.hpp"
#include "RunningServer.hpp"
#include "Support/HttpClient.hpp"
#include "Support/WebSocketClient.hpp"

namespace {

using namespace std::chrono_literals;
using Platform::Http::WebSocket;
using Platform::Http::WebSocketOptions;
using TestSupport::HttpClient;
using TestSupport::WebSocketClient;

constexpr std::size_t kChunk = 64 << 10;

// Echoes every message; "flood N" is answered with N messages of 64 KiB at
// once instead.
class Echo final : public Platform::Http::WebSocketHandler {
 public:
  explicit Echo(std::atomic<int>& closed) : closed_(closed) {}
  void OnOpen(WebSocket& ws) override { ws_ = &ws; }
  void OnMessage(WebSocket&, std::string_view message, bool binary) override {
    if (message.starts_with("flood ")) {
      auto chunk = std::make_shared<const std::string>(kChunk, 'x');
      for (int i = std::stoi(std::string(message.substr(6))); i > 0; --i) ws_->Send(chunk);
      return;
    }
    ws_->Send(std::make_shared<const std::string>((binary ? "binary:" : "") + std::string(message)));
  }
  void OnClosed() override { ++closed_; }

 private:
  std::atomic<int>& closed_;
  WebSocket* ws_ = nullptr;
};

class WebSocketTest : public ::testing::Test {
 protected:
  void start(WebSocketOptions ws = {}, Platform::Http::ServerOptions options = {}) {
    server_ = std::make_unique<HttpTest::RunningServer>(
        [this, ws](Platform::Http::ResponseWriter& w, Platform::Http::Request& r) {
          Platform::Http::UpgradeToWebSocket(w, r, std::make_shared<Echo>(closed_), ws);
        },
        options);
    ASSERT_FALSE(server_->ListenError());
  }
  unsigned short port() const { return server_->Port(); }

  // Waits until `count` streams have ended on the server.
  bool closedReaches(int count, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (closed_.load() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return closed_.load() >= count;
  }

  std::atomic<int> closed_{0};
  std::unique_ptr<HttpTest::RunningServer> server_;
};

TEST_F(WebSocketTest, EchoesMessagesIncludingThoseSentBehindTheHandshake) {
  start();
  WebSocketClient::Options options;
  // A frame in the same write as the handshake: read by the connection's
  // HTTP parser along with the request, then handed over.
  options.Early = WebSocketClient::FrameBytes(1, "hello");
  WebSocketClient ws(port(), "/events", options);
  ASSERT_TRUE(ws.Upgraded()) << ws.Reply().StatusLine;
  EXPECT_EQ(ws.Reply().Header("Upgrade"), "websocket");
  EXPECT_EQ(ws.Reply().Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(Platform::Time::ParseHttpDate(ws.Reply().Header("Date")));
  auto early = ws.Read();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Opcode, 1);
  EXPECT_EQ(early->Payload, "hello");

  const std::string big(kChunk, 'b');
  for (const std::string& text : {std::string("second"), std::string(), big}) {
    ASSERT_TRUE(ws.SendText(text));
    auto echo = ws.Read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->Payload, text);
  }
  ASSERT_TRUE(ws.SendFrame(2, "raw"));
  auto binary = ws.Read();
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->Payload, "binary:raw");

  // The client's close is answered with its code, and the stream ends once.
  ASSERT_TRUE(ws.SendFrame(8, std::string("\x03\xe8", 2)));
  auto close = ws.Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Opcode, 8);
  EXPECT_EQ(close->CloseCode(), 1000);
  EXPECT_TRUE(ws.Ended());
  EXPECT_TRUE(closedReaches(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closed_.load(), 1);
}

TEST_F(WebSocketTest, RefusesRequestsThatAreNoHandshake) {
  start();
  struct Case {
    const char* label;
    std::string fields;
    int status;
    const char* header;
    const char* value;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n";
  const Case cases[] = {
      {"a plain GET", "", 426, "Upgrade", "websocket"},
      {"no Connection upgrade", "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n",
       426, "Upgrade", "websocket"},
      {"version 8", upgrade + key + "Sec-WebSocket-Version: 8\r\n", 426, "Sec-WebSocket-Version",
       "13"},
      {"no version", upgrade + key, 426, "Sec-WebSocket-Version", "13"},
      {"no key", upgrade + "Sec-WebSocket-Version: 13\r\n", 400, nullptr, nullptr},
      {"a key of 15 bytes",
       upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\nSec-WebSocket-Version: 13\r\n", 400,
       nullptr, nullptr},
      {"two keys", upgrade + key + key + "Sec-WebSocket-Version: 13\r\n", 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    HttpClient client(port());
    auto reply = client.SendRaw("GET /events HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    EXPECT_EQ(reply.Status, c.status) << c.label;
    if (c.header) {
      EXPECT_EQ(reply.Header(c.header), c.value) << c.label;
    }
    EXPECT_FALSE(reply.HasHeader("Sec-WebSocket-Accept")) << c.label;
  }
  HttpClient post(port());
  auto reply = post.SendRaw("POST /events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + upgrade +
                            key + "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(reply.Status, 400);
  EXPECT_EQ(closed_.load(), 0);
}

TEST_F(WebSocketTest, ClosesWith1009OnAMessageOverTheLimit) {
  start();
  WebSocketClient ws(port(), "/");
  ASSERT_TRUE(ws.Upgraded());
  ASSERT_TRUE(ws.SendText(std::string(kChunk, 'a')));
  ASSERT_TRUE(ws.Read());
  ASSERT_TRUE(ws.SendText(std::string(kChunk + 1, 'a')));
  auto close = ws.Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Opcode, 8);
  EXPECT_EQ(close->CloseCode(), 1009);
  EXPECT_TRUE(closedReaches(1));
}

// Only a client that does not read is closed for its queue: more than
// 1 MiB waits behind the message being written and none has gone out for
// the stall time. A client that reads is not, however long its queue grows
// at once, nor one that stops with its queue within the bound.
TEST_F(WebSocketTest, ClosesWith1008OnlyAClientThatStopsReading) {
  WebSocketOptions ws;
  ws.StallTimeout = 500ms;
  start(ws);
  WebSocketClient::Options options;
  options.ReceiveBuffer = 4096;
  struct Case {
    const char* what;
    int burst;  // messages of 64 KiB sent at once
    bool reads, closed;
  } cases[] = {
      {"within the bound, not reading", 16, false, false},
      {"far past the bound, reading", 60, true, false},
      // More than the sockets between can hold, too.
      {"far past the bound, not reading", 200, false, true},
  };
  int earlier = 0;  // streams of the cases before, each ended with its client
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(closedReaches(earlier));
    WebSocketClient client(port(), "/", options);
    ++earlier;
    ASSERT_TRUE(client.Upgraded());
    ASSERT_TRUE(client.SendText("flood " + std::to_string(c.burst)));
    if (!c.reads) std::this_thread::sleep_for(1500ms);
    int messages = 0;
    std::optional<TestSupport::WebSocketFrame> frame;
    while ((frame = client.Read(messages < c.burst ? 10s : 300ms)) && frame->Opcode == 1)
      ++messages;
    if (c.closed) {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->CloseCode(), 1008);
      EXPECT_LT(messages, c.burst);
      EXPECT_TRUE(closedReaches(earlier));
    } else {
      EXPECT_EQ(messages, c.burst);
      EXPECT_FALSE(frame);  // nothing more, and the stream stays
      EXPECT_EQ(closed_.load(), earlier - 1);
    }
  }
}

// A pong counts only as the answer to the last ping: a client that never
// reads but pongs unasked is dropped like one that never pongs.
TEST_F(WebSocketTest, PingsAndDropsAStreamThatMissesTwoPongs) {
  WebSocketOptions ws;
  ws.PingInterval = 300ms;
  start(ws);
  WebSocketClient::Options silent;
  silent.AnswerPings = false;
  WebSocketClient answering(port(), "/");
  WebSocketClient mute(port(), "/", silent);
  WebSocketClient forger(port(), "/", silent);
  ASSERT_TRUE(answering.Upgraded());
  ASSERT_TRUE(mute.Upgraded());
  ASSERT_TRUE(forger.Upgraded());
  std::atomic<bool> forging{true};
  std::thread forge([&] {
    for (int i = 0; forging.load() && i < 100; ++i) {
      forger.SendFrame(10, i % 2 == 0 ? "" : "guess");
      std::this_thread::sleep_for(50ms);
    }
  });
  // Pings every 0.3 s (at the server's sweep, every 0.25 s): the mute one
  // misses its second pong about 1.5 s on and is dropped.
  EXPECT_FALSE(answering.Read(2500ms));  // answering each ping meanwhile
  EXPECT_GE(answering.Pings(), 3);
  EXPECT_FALSE(mute.Read(1s));
  EXPECT_EQ(mute.Pings(), 2);
  EXPECT_TRUE(closedReaches(2));
  forging.store(false);
  forge.join();
  EXPECT_TRUE(forger.Ended());
  ASSERT_TRUE(answering.SendText("alive"));
  auto echo = answering.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Payload, "alive");
  EXPECT_EQ(closed_.load(), 2);
}

TEST_F(WebSocketTest, AGracefulStopClosesStreamsWith1001) {
  start();
  WebSocketClient a(port(), "/");
  WebSocketClient b(port(), "/");
  ASSERT_TRUE(a.Upgraded());
  ASSERT_TRUE(b.Upgraded());
  std::thread stop([this] { (void)server_->Stop(); });
  for (WebSocketClient* ws : {&a, &b}) {
    auto close = ws->Read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->Opcode, 8);
    EXPECT_EQ(close->CloseCode(), 1001);
    ws->SendFrame(8, close->Payload);
    EXPECT_TRUE(ws->Ended());
  }
  stop.join();  // Serve returned: every stream had ended
  EXPECT_EQ(closed_.load(), 2);
}

TEST_F(WebSocketTest, StreamsCountAgainstTheConnectionLimit) {
  Platform::Http::ServerOptions options;
  options.MaxConnections = 2;
  start({}, options);
  auto first = std::make_unique<WebSocketClient>(port(), "/");
  WebSocketClient second(port(), "/");
  ASSERT_TRUE(first->Upgraded());
  ASSERT_TRUE(second.Upgraded());
  EXPECT_EQ(server_->Server().OpenConnections(), 2u);
  HttpClient over(port());
  EXPECT_TRUE(over.ClosedByPeer());
  first.reset();  // its socket closed: the stream ends
  ASSERT_TRUE(closedReaches(1));
  WebSocketClient third(port(), "/");
  EXPECT_TRUE(third.Upgraded());
  EXPECT_EQ(server_->Server().RefusedConnections(), 1u);
}

}  // namespace
