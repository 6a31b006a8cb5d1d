// The events route as a client meets it: the session middleware's 401
// before any upgrade, the origin check's 403, the refusal of a request that
// is no handshake, the cap of streams per session, the 101's header fields,
// and on an open stream
// the subscription replies, the error frames that leave it open, the limits
// of association keys and the frame limit's 1009.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/ApiTest.hpp"
#include "Support/Values.hpp"
#include "Support/WebSocketClient.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::HttpClient;
using TestSupport::WebSocketClient;

class EventsRoute : public TestSupport::ApiTest {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestSupport::TestServer>([](Config::Settings& s) {
      s.AllowedOrigins = "https://chat.example.org, http://localhost:3000";
    });
    account_ = newAccount("events-route");
  }

  // The handshake's reply to a fresh session of the suite's account, with
  // `host` as Host and one Origin field for each of `origins`.
  static TestSupport::HttpResponse handshake(const std::string& host,
                                             const std::vector<std::string>& origins) {
    WebSocketClient::Options options;
    options.Host = host;
    options.Headers = {TestSupport::SessionCookieHeader(server_->CreateSession(account_.Id))};
    for (const auto& origin : origins) options.Headers.emplace_back("Origin", origin);
    return WebSocketClient(server_->Port(), "/api/v1/auth/events", options).Reply();
  }

  struct OriginCase {
    std::string host;
    std::vector<std::string> origins;
    bool accepted;
  };
  static void expectOrigins(const std::vector<OriginCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE("Host " + c.host + ", Origin " + (c.origins.empty() ? "none" : c.origins[0]));
      auto reply = handshake(c.host, c.origins);
      if (c.accepted) {
        EXPECT_EQ(reply.Status, 101) << reply.StatusLine;
      } else {
        expectError(reply, 403, "Forbidden");
        EXPECT_FALSE(reply.HasHeader("Sec-WebSocket-Accept"));
      }
    }
  }

  // A refused upgrade is recorded as a failure but the client is still returned, since ASSERT
  // macros need a void function.
  std::unique_ptr<WebSocketClient> open() {
    WebSocketClient::Options options;
    options.Headers = {TestSupport::SessionCookieHeader(account_.Token)};
    auto ws = std::make_unique<WebSocketClient>(server_->Port(), "/api/v1/auth/events", options);
    EXPECT_TRUE(ws->Upgraded()) << ws->Reply().StatusLine;
    return ws;
  }

  // The next frame that is not a resync (a stream may open before the
  // hub's first LISTEN holds).
  static std::string answer(WebSocketClient& ws) {
    for (;;) {
      auto frame = ws.Read();
      // No frame, or one that is not text, becomes a marker no reply can equal, so a close shows
      // up in the failed comparison as "<opcode 8>".
      if (!frame) return "<none>";
      if (frame->Opcode != 1) return "<opcode " + std::to_string(frame->Opcode) + ">";
      if (TestSupport::FrameType(frame->Payload) != "resync") return frame->Payload;
    }
  }

  // The answer to a subscribe ("subscribed") or an unsubscribe
  // ("unsubscribed"): the keys it changed, and how many are followed now.
  static std::string answered(const std::string& type, const std::vector<std::string>& keys,
                              std::size_t count) {
    std::string out = "{\n  \"type\": \"" + type + "\",\n  \"association_keys\": [";
    for (std::size_t i = 0; i < keys.size(); ++i)
      out += (i ? ",\n    \"" : "\n    \"") + keys[i] + "\"";
    out += keys.empty() ? "]" : "\n  ]";
    return out + ",\n  \"count\": " + std::to_string(count) + "\n}";
  }

  static std::string error(const std::string& text) {
    return "{\n  \"type\": \"error\",\n  \"error\": \"" + text + "\"\n}";
  }

  static inline TestSupport::TestServer::Account account_;
};

TEST_F(EventsRoute, RefusesWithoutASessionBeforeAnyUpgrade) {
  for (const char* cookie : {"", "session_token=00000000-0000-4000-8000-000000000000"}) {
    WebSocketClient::Options options;
    // The empty string stands for a request with no Cookie header at all.
    if (*cookie) options.Headers = {{"Cookie", cookie}};
    WebSocketClient ws(server_->Port(), "/api/v1/auth/events", options);
    expectError(ws.Reply(), 401, "Forbidden");
    EXPECT_FALSE(ws.Reply().HasHeader("Sec-WebSocket-Accept"));
  }
  // With a valid session the request gets past the 401, so the missing handshake is what is
  // answered.
  auto plain = authed(account_.Token, "GET", "/events");
  expectError(plain, 426, "Upgrade Required");
  EXPECT_EQ(plain.Header("Upgrade"), "websocket");
  EXPECT_EQ(authed(account_.Token, "POST", "/events").Status, 405);
}

// The 101 carries what every reply carries, and, like every other reply, no
// Server field (Beast would put its own name there).
TEST_F(EventsRoute, UpgradesWithTheFieldsOfEveryOtherReply) {
  WebSocketClient::Options options;
  options.Headers = {TestSupport::SessionCookieHeader(server_->CreateSession(account_.Id))};
  WebSocketClient ws(server_->Port(), "/api/v1/auth/events", options);
  ASSERT_TRUE(ws.Upgraded()) << ws.Reply().StatusLine;
  const auto& reply = ws.Reply();
  EXPECT_EQ(reply.Header("Upgrade"), "websocket");
  EXPECT_TRUE(reply.HasHeader("Date"));
  EXPECT_FALSE(reply.HasHeader("Server")) << reply.Header("Server");
  EXPECT_FALSE(authed(account_.Token, "GET", "/events").HasHeader("Server"));
  ASSERT_TRUE(ws.SendText(R"({"subscribe": ["after-the-upgrade"]})"));
  EXPECT_EQ(answer(ws), answered("subscribed", {"after-the-upgrade"}, 1));
}

// A page of another origin that the browser sends the cookie from (another
// port, a sibling subdomain, another site in old browsers) is refused
// before any upgrade; no Origin means no browser.
TEST_F(EventsRoute, AcceptsOnlyItsOwnOriginAndThoseListed) {
  expectOrigins({
      {"127.0.0.1", {}, true},
      {"127.0.0.1", {"http://127.0.0.1"}, true},
      {"127.0.0.1:8080", {"http://127.0.0.1:8080"}, true},
      {"Chat.Example.ORG:80", {"http://chat.example.org"}, true},
      {"[::1]:8080", {"http://[::1]:8080"}, true},
      {"127.0.0.1", {"https://chat.example.org"}, true},  // listed
      {"127.0.0.1", {"http://localhost:3000"}, true},     // listed
      {"127.0.0.1", {"https://attacker.example"}, false},
      {"127.0.0.1:8080", {"http://127.0.0.1:8081"}, false},
      {"example.org", {"http://app.example.org"}, false},
      {"127.0.0.1", {"https://127.0.0.1"}, false},    // the page is http here
      {"127.0.0.1", {"http://127.0.0.1:80"}, false},  // no browser writes a default port
      {"127.0.0.1", {"http://localhost:3001"}, false},
      {"127.0.0.1", {"null"}, false},
      {"127.0.0.1", {"http://127.0.0.1", "http://127.0.0.1"}, false},
  });
}

// Each answer names what its frame changed, never the whole set: a small
// frame cannot ask for a large answer.
TEST_F(EventsRoute, AnswersEachChangeOfSubscriptionsWithWhatChanged) {
  auto ws = open();
  struct Step {
    std::string frame;
    std::string reply;
  };
  const Step steps[] = {
      {R"({"subscribe": ["b", "a", "b"]})", answered("subscribed", {"a", "b"}, 2)},
      {R"({"subscribe": ["a", "c"]})", answered("subscribed", {"c"}, 3)},
      {R"({"subscribe": []})", answered("subscribed", {}, 3)},
      {R"({"unsubscribe": ["b", "never"]})", answered("unsubscribed", {"b"}, 2)},
      // Keys as in every body; text escaped as in every reply.
      {R"({"Subscribe": ["<&>"], "other": 1})",
       answered("subscribed", {"\\u003c\\u0026\\u003e"}, 3)},
      {R"({"unsubscribe": ["a", "<&>", "c"]})",
       answered("unsubscribed", {"\\u003c\\u0026\\u003e", "a", "c"}, 0)},
      {R"({"unsubscribe": ["a"]})", answered("unsubscribed", {}, 0)},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(ws->SendText(step.frame));
    EXPECT_EQ(answer(*ws), step.reply) << step.frame;
  }
}

// A key of more than 1,024 bytes refuses its frame whole; the keys a stream
// follows take at most 64 KiB together.
TEST_F(EventsRoute, BoundsTheBytesOfKeys) {
  auto ws = open();
  const std::string longest(1024, 'k');
  ASSERT_TRUE(ws->SendText(R"({"subscribe": ["a", ")" + longest + "x\"]}"));
  EXPECT_EQ(answer(*ws), error("an association key is longer than 1024 bytes"));
  ASSERT_TRUE(ws->SendText(R"({"subscribe": ["a", ")" + longest + "\"]}"));
  EXPECT_EQ(answer(*ws), answered("subscribed", {"a", longest}, 2));

  // 63 more of 1,024 bytes, and "a": 65,537 bytes, one too many.
  std::string list;
  std::vector<std::string> more;
  for (int i = 0; i < 63; ++i) {
    more.push_back(std::to_string(100 + i) + std::string(1021, 'k'));
    list += (list.empty() ? "\"" : ", \"") + more.back() + "\"";
  }
  ASSERT_TRUE(ws->SendText("{\"subscribe\": [" + list + "]}"));
  EXPECT_EQ(answer(*ws), error("at most 65536 bytes of association keys per stream"));
  ASSERT_TRUE(ws->SendText(R"({"unsubscribe": ["a"]})"));
  EXPECT_EQ(answer(*ws), answered("unsubscribed", {"a"}, 1));
  ASSERT_TRUE(ws->SendText("{\"subscribe\": [" + list + "]}"));
  EXPECT_EQ(TestSupport::FrameType(answer(*ws)), "subscribed");
  ASSERT_TRUE(ws->SendText(R"({"subscribe": ["a"]})"));
  EXPECT_EQ(answer(*ws), error("at most 65536 bytes of association keys per stream"));
}

TEST_F(EventsRoute, AnswersABadFrameWithAnErrorAndStaysOpen) {
  auto ws = open();
  const std::string shape =
      R"(expected {\"subscribe\": [association keys]} or {\"unsubscribe\": [association keys]})";
  struct Case {
    std::string frame;
    std::string error;
  };
  const Case cases[] = {
      {"not json", shape},
      {"", shape},
      {"[]", shape},
      {"null", shape},
      {R"({"subscribe": "a"})", shape},
      {R"({"subscribe": [1]})", shape},
      {R"({"subscribe": null})", shape},
      {R"({"subscribe": ["a"], "unsubscribe": ["b"]})", shape},
      {R"({"subscribe": ["a"]} trailing)", shape},
      {R"({"subscribe": ["a", ""]})", "an association key is empty"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ws->SendText(c.frame));
    EXPECT_EQ(answer(*ws), error(c.error)) << c.frame;
  }
  ASSERT_TRUE(ws->SendFrame(2, R"({"subscribe": ["a"]})"));
  EXPECT_EQ(answer(*ws), error("frames must be text"));
  // Nothing of the refused frames was taken.
  ASSERT_TRUE(ws->SendText(R"({"subscribe": ["z"]})"));
  EXPECT_EQ(answer(*ws), answered("subscribed", {"z"}, 1));
}

TEST_F(EventsRoute, FollowsAtMostAThousandKeys) {
  auto ws = open();
  auto list = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "\"k" : ", \"k") + std::to_string(i) + "\"";
    return out;
  };
  // The range excludes its end: k0 to k998, 999 keys, leaving room for one.
  ASSERT_TRUE(ws->SendText("{\"subscribe\": [" + list(0, 999) + "]}"));
  ASSERT_EQ(TestSupport::FrameType(answer(*ws)), "subscribed");
  // Two more would pass the limit: neither is taken.
  ASSERT_TRUE(ws->SendText(R"({"subscribe": ["k0", "extra-1", "extra-2"]})"));
  EXPECT_EQ(answer(*ws), error("at most 1000 association keys per stream"));
  // "k0" is already followed and does not count again, so "extra-1" makes exactly 1000.
  ASSERT_TRUE(ws->SendText(R"({"subscribe": ["k0", "extra-1"]})"));
  auto reply = answer(*ws);
  EXPECT_NE(reply.find("\"extra-1\""), std::string::npos);
  EXPECT_EQ(reply.find("\"extra-2\""), std::string::npos);
  ASSERT_TRUE(ws->SendText(R"({"subscribe": ["extra-2"]})"));
  EXPECT_EQ(answer(*ws), error("at most 1000 association keys per stream"));
}

TEST_F(EventsRoute, ClosesWith1009OnAFrameOver64KiB) {
  auto ws = open();
  // A frame of exactly 64 KiB is read and taken.
  std::string frame = R"({"subscribe": ["k"])";
  std::string fits = frame + std::string((64 << 10) - frame.size() - 1, ' ') + "}";
  ASSERT_EQ(fits.size(), std::size_t{64} << 10);
  ASSERT_TRUE(ws->SendText(fits));
  EXPECT_EQ(TestSupport::FrameType(answer(*ws)), "subscribed");
  ASSERT_TRUE(ws->SendText(fits + " "));
  auto close = ws->Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Opcode, 8);
  EXPECT_EQ(close->CloseCode(), 1009);
}

// A session holds 16 streams at once; the user's other sessions are not
// counted against it, and a closed stream gives its place back.
TEST_F(EventsRoute, CapsTheStreamsOfOneSessionAt16) {
  const std::string token = server_->CreateSession(account_.Id);
  auto streamOf = [](const std::string& session) {
    WebSocketClient::Options options;
    options.Headers = {TestSupport::SessionCookieHeader(session)};
    return std::make_unique<WebSocketClient>(server_->Port(), "/api/v1/auth/events", options);
  };
  std::vector<std::unique_ptr<WebSocketClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(streamOf(token));
    ASSERT_TRUE(open.back()->Upgraded()) << i << " " << open.back()->Reply().StatusLine;
  }
  auto over = streamOf(token);
  expectError(over->Reply(), 429, "at most 16 event streams per session");
  EXPECT_FALSE(over->Reply().HasHeader("Sec-WebSocket-Accept"));
  EXPECT_TRUE(streamOf(server_->CreateSession(account_.Id))->Upgraded());

  open.pop_back();  // its socket closed: the server ends the stream
  std::unique_ptr<WebSocketClient> again;
  for (int i = 0; i < 500; ++i) {
    again = streamOf(token);
    if (again->Reply().Status != 429) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again->Upgraded()) << again->Reply().StatusLine;
}

// Behind a TLS front (the session cookie is Secure) the server's own pages
// are https, whatever the front's port.
class EventsRouteBehindTls : public EventsRoute {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestSupport::TestServer>(
        [](Config::Settings& s) { s.CookieSecure = true; });
    account_ = newAccount("events-route-tls");
  }
};

TEST_F(EventsRouteBehindTls, TakesItsOwnOriginAsHttps) {
  expectOrigins({
      {"chat.example.org", {"https://chat.example.org"}, true},
      {"chat.example.org:443", {"https://chat.example.org"}, true},
      {"chat.example.org:8443", {"https://chat.example.org:8443"}, true},
      {"chat.example.org", {"http://chat.example.org"}, false},
      {"chat.example.org:8443", {"https://chat.example.org"}, false},
  });
}

}  // namespace
