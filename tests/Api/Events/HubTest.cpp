// Live delivery through the events route against a real server, database
// and listening connection: messages and friend requests arrive with the
// bytes their listings write, across two instances on one database, only
// where they are followed, in commit order, and as hints when too long for
// a frame; a lost listening connection brings a resync and delivery
// resumes; one burst resyncs only the streams that follow it, each at most
// once a second; a stream ends with its session, and with a client that
// stops reading, but not with one that reads behind a long queue.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Database/Database.hpp"
#include "Platform/Base64.hpp"
#include "Support/ApiTest.hpp"
#include "Support/CaptureStderr.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"
#include "Support/WebSocketClient.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::FreshId;
using TestSupport::TestServer;
using TestSupport::WebSocketClient;
using TestSupport::WebSocketFrame;

// Long enough for a delivery on a loaded machine; short enough that an
// event that must not come is not waited for long.
constexpr auto kArrives = 10s;
constexpr auto kNotMeanwhile = 1s;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The element of a listing's reply that holds exactly one record: what sits
// between "[\n  " and "\n]".
std::string onlyElement(const std::string& list) {
  EXPECT_TRUE(list.starts_with("[\n  {") && list.ends_with("}\n]")) << list;
  if (list.size() < 6) return "";
  return list.substr(4, list.size() - 6);
}

std::string jsonString(const std::string& text) {
  return "\"" + text + "\"";  // the tests' keys need no escaping
}

class EventsHub : public TestSupport::ApiTest {
 protected:
  static void SetUpTestSuite() {
    Events::HubOptions options;
    options.SessionCheckPeriod = 300ms;
    options.Stream.StallTimeout = 1s;
    server_ = std::make_unique<TestServer>([](Config::Settings& s) { s.MaxBodyBytes = 4 << 20; },
                                           options);
    ASSERT_TRUE(waitUntil([] { return server_->Hub().Listening(); }));
  }

  // A stream of the session `token`, on `port`.
  static std::unique_ptr<WebSocketClient> stream(const std::string& token, unsigned short port = 0,
                                                 int receiveBuffer = 0) {
    WebSocketClient::Options options;
    options.Headers = {TestSupport::SessionCookieHeader(token)};
    options.ReceiveBuffer = receiveBuffer;
    auto ws = std::make_unique<WebSocketClient>(port != 0 ? port : server_->Port(),
                                                "/api/v1/auth/events", options);
    EXPECT_TRUE(ws->Upgraded()) << ws->Reply().StatusLine << ws->Reply().Body;
    return ws;
  }

  static void subscribe(WebSocketClient& ws, const std::vector<std::string>& keys,
                        const char* action = "subscribe") {
    std::string list;
    for (const auto& key : keys) list += (list.empty() ? "" : ", ") + jsonString(key);
    ASSERT_TRUE(ws.SendText(std::string("{\"") + action + "\": [" + list + "]}"));
    ASSERT_TRUE(ws.ReadType(std::string(action) + "d", kArrives));
  }

  static std::string textMessage(const std::string& key, const std::string& data = "enc-text") {
    const std::string id = FreshId();
    return R"([{"message_data": {"id": ")" + id + R"(", "data": ")" + data +
           R"(", "sender_id": "enc-sender", "symmetric_key": "enc-key"},
               "message": [{"message_data_id": ")" +
           id + R"(", "association_key": ")" + key +
           R"(", "symmetric_key": "wrapped", "expiry": "2030-01-01T00:00:00Z"}]}])";
  }

  // Copies of one message under keys in turn, as `count` of each: one
  // element of a post, so one commit.
  static std::string burst(const std::vector<std::pair<std::string, int>>& keys,
                           const std::string& data = "b") {
    const std::string id = FreshId();
    std::string copies;
    for (const auto& [key, count] : keys)
      for (int i = 0; i < count; ++i)
        copies += std::string(copies.empty() ? "" : ",") + R"({"message_data_id": ")" + id +
                  R"(", "association_key": ")" + key + R"(", "symmetric_key": "w"})";
    return R"([{"message_data": {"id": ")" + id + R"(", "data": ")" + data +
           R"(", "sender_id": "s", "symmetric_key": "k"}, "message": [)" + copies + "]}]";
  }

  static std::string fileMessage(const std::string& key) {
    const std::string id = FreshId();
    return R"([{"message_data": {"id": ")" + id +
           R"(", "data": "", "sender_id": "s", "symmetric_key": "k",
               "attachment": {"mimetype": "image/png", "extension": "png", "data": ")" +
           Platform::Base64::Encode("picture bytes") + R"("}},
               "message": [{"message_data_id": ")" +
           id + R"(", "association_key": ")" + key + R"(", "symmetric_key": "w"}]}])";
  }

  static void post(const TestServer::Account& a, const std::string& body, unsigned short port = 0) {
    TestSupport::HttpClient client(port != 0 ? port : server_->Port());
    auto reply = client.Send("POST", "/api/v1/auth/message", body,
                             {TestSupport::SessionCookieHeader(a.Token)});
    ASSERT_EQ(reply.Status, 204) << reply.Body;
  }

  // The message frame the page route's reply for `key`, holding its one
  // message, must give byte for byte.
  static std::string expectedFrame(const TestServer::Account& a, const std::string& key) {
    auto page = authed(a.Token, "GET", "/messages/" + key);
    EXPECT_EQ(page.Status, 200);
    return "{\n  \"type\": \"message\",\n  \"association_key\": " + jsonString(key) +
           ",\n  \"message\": " + onlyElement(page.Body) + "\n}";
  }

  static std::optional<WebSocketFrame> nextMessage(WebSocketClient& ws,
                                                   std::chrono::milliseconds wait = kArrives) {
    return ws.ReadType("message", wait);
  }

  // What `ws` receives until nothing more comes for `quiet` (or it
  // closes), counted by frame type ("close" for the close frame).
  static std::map<std::string, int> framesUntilQuiet(
      WebSocketClient& ws, std::chrono::milliseconds quiet = kNotMeanwhile) {
    std::map<std::string, int> seen;
    while (auto frame = ws.Read(quiet)) {
      if (frame->Opcode == 8) {
        ++seen["close"];
        break;
      }
      ++seen[TestSupport::FrameType(frame->Payload)];
    }
    return seen;
  }

  // The id of the newest message under `key`, from its page.
  static std::string newestId(const TestServer::Account& a, const std::string& key) {
    auto page = authed(a.Token, "GET", "/messages/" + key);
    auto at = page.Body.find("\"id\": \"");
    EXPECT_NE(at, std::string::npos) << page.Body;
    return at == std::string::npos ? "" : page.Body.substr(at + 7, 36);
  }
};

TEST_F(EventsHub, DeliversAMessageWithTheBytesOfItsPage) {
  auto a = newAccount("events-bytes");
  const std::string textKey = FreshId();
  const std::string fileKey = FreshId();
  auto ws = stream(a.Token);
  subscribe(*ws, {textKey, fileKey});
  post(a, textMessage(textKey));
  post(a, fileMessage(fileKey));
  for (const auto& key : {textKey, fileKey}) {
    auto frame = nextMessage(*ws);
    ASSERT_TRUE(frame) << key;
    EXPECT_EQ(frame->Payload, expectedFrame(a, key));
  }
  // The attachment's link is filled as the page fills it.
  EXPECT_NE(expectedFrame(a, fileKey).find("\"image_link\": \"" ), std::string::npos);
}

TEST_F(EventsHub, DeliversAcrossInstancesInCommitOrder) {
  TestServer::Peer peer(*server_);
  ASSERT_TRUE(waitUntil([&] { return peer.Hub().Listening(); }));
  auto a = newAccount("events-peer");
  const std::string key = FreshId();
  auto onPeer = stream(a.Token, peer.Port());
  auto onServer = stream(a.Token);
  subscribe(*onPeer, {key});
  subscribe(*onServer, {key});
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) {
    texts.push_back("enc-" + std::to_string(i));
    post(a, textMessage(key, texts.back()));  // on the first instance
  }
  for (WebSocketClient* ws : {onPeer.get(), onServer.get()}) {
    for (const auto& text : texts) {
      auto frame = nextMessage(*ws);
      ASSERT_TRUE(frame) << text;
      EXPECT_NE(frame->Payload.find("\"data\": \"" + text + "\""), std::string::npos)
          << "expected " << text << " in " << frame->Payload;
    }
  }
  // And the other way.
  post(a, textMessage(key, "from-peer"), peer.Port());
  auto frame = nextMessage(*onServer);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->Payload.find("from-peer"), std::string::npos);
}

// Each check is closed by an event the stream does follow: had the one it
// must not get been sent, it would have arrived first.
TEST_F(EventsHub, DeliversOnlyWhatTheStreamFollows) {
  auto a = newAccount("events-follow-a");
  auto b = newAccount("events-follow-b");
  const std::string kept = FreshId();
  const std::string dropped = FreshId();
  const std::string never = FreshId();
  auto wsA = stream(a.Token);
  auto wsB = stream(b.Token);
  subscribe(*wsA, {kept, dropped});
  subscribe(*wsA, {dropped}, "unsubscribe");

  post(b, textMessage(never));
  post(b, textMessage(dropped));
  post(b, textMessage(kept));
  auto frame = nextMessage(*wsA);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Payload, expectedFrame(a, kept));
  EXPECT_FALSE(nextMessage(*wsB, kNotMeanwhile));  // b follows no key

  // A friend request goes to the stream of the user whose list holds it.
  auto request = [](const TestServer::Account& owner, const std::string& friendName) {
    return R"({"user_id": ")" + owner.Id + R"(", "friend_id": "enc-id", "friend_username": ")" +
           friendName + R"(", "friend_image_path": "", "asymmetric_public_key": "enc-key",
               "symmetric_key": "enc-sym"})";
  };
  auto created = authed(a.Token, "POST", "/friend_request", request(b, "enc-a"));
  ASSERT_EQ(created.Status, 200) << created.Body;
  auto toB = wsB->ReadType("friend_request", kArrives);
  ASSERT_TRUE(toB);
  auto listB = authed(b.Token, "GET", "/friend_requests");
  EXPECT_EQ(toB->Payload, "{\n  \"type\": \"friend_request\",\n  \"friend_request\": " +
                              onlyElement(listB.Body) + "\n}");

  // Accepting changes b's row and files the reciprocal one in a's list.
  std::string id = created.Body.substr(created.Body.find("\"id\": \"") + 7, 36);
  auto accepted = authed(b.Token, "POST", "/friend_request/" + id, request(a, "enc-b"));
  ASSERT_EQ(accepted.Status, 204) << accepted.Body;
  auto changed = wsB->ReadType("friend_request", kArrives);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Payload, "{\n  \"type\": \"friend_request\",\n  \"friend_request\": " +
                                  onlyElement(authed(b.Token, "GET", "/friend_requests").Body) +
                                  "\n}");
  EXPECT_NE(changed->Payload.find("\"Valid\": true"), std::string::npos);
  auto toA = wsA->ReadType("friend_request", kArrives);
  ASSERT_TRUE(toA);
  EXPECT_NE(toA->Payload.find("\"friend_username\": \"enc-b\""), std::string::npos);
  // b heard of its own row twice and of nothing else.
  EXPECT_FALSE(wsB->ReadType("friend_request", kNotMeanwhile));
}

TEST_F(EventsHub, ResyncsAfterTheListeningConnectionIsLostThenDeliversAgain) {
  auto a = newAccount("events-resync");
  const std::string key = FreshId();
  auto ws = stream(a.Token);
  subscribe(*ws, {key});
  server_->Db().Exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND application_name = 'quorvel-events'");
  ASSERT_TRUE(ws->ReadType("resync", kArrives));
  ASSERT_TRUE(server_->Hub().Listening());
  post(a, textMessage(key));
  auto frame = nextMessage(*ws);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Payload, expectedFrame(a, key));
}

// What the replication stream should never bring (the publication changed
// by hand) is logged once per kind and answered with a resync; delivery
// goes on.
TEST_F(EventsHub, ResyncsOnWhatThePublicationShouldNotBringAndGoesOn) {
  auto a = newAccount("events-surprise");
  const std::string key = FreshId();
  auto ws = stream(a.Token);
  subscribe(*ws, {key});
  struct Case {
    const char* Change;
    const char* Write;
    const char* Logged;
  } cases[] = {
      {"ALTER PUBLICATION quorvel_events ADD TABLE sessions",
       "DELETE FROM sessions WHERE false; INSERT INTO sessions (id, user_id, expiry) SELECT "
       "gen_random_uuid(), user_id, expiry FROM sessions LIMIT 2",
       "a change of table sessions, which live delivery does not follow"},
      {"ALTER PUBLICATION quorvel_events SET (publish = 'insert, update, truncate')",
       "TRUNCATE friend_requests", "a truncate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Change);
    TestSupport::CaptureStderr log;
    server_->Db().Exec(c.Change);
    server_->Db().Exec(c.Write);
    server_->Db().Exec(c.Write);
    EXPECT_TRUE(ws->ReadType("resync", kArrives));
    post(a, textMessage(key));
    auto frame = nextMessage(*ws);
    ASSERT_TRUE(frame);
    auto text = log.Text();
    const std::string line = std::string("events: unexpected in the replication stream: ") +
                             c.Logged + "; streams resync";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once: " << text;
    auto [pool, err] = Database::Open(server_->Db().Params());
    ASSERT_FALSE(err);
    ASSERT_TRUE(Database::Migrate(*pool).ok());  // sets the publication right again
    while (ws->ReadType("resync", kNotMeanwhile)) {
    }
  }
}

TEST_F(EventsHub, EndsTheStreamWith1008OnceItsSessionIsGone) {
  auto a = newAccount("events-session");
  auto loggedOut = stream(a.Token);
  auto expiring = stream(server_->CreateSession(a.Id, 1));
  auto other = stream(server_->CreateSession(a.Id));
  TestSupport::HttpClient client(server_->Port());
  auto logout = client.Send("GET", "/api/v1/logout", "", {TestSupport::SessionCookieHeader(a.Token)});
  ASSERT_EQ(logout.Status, 200);
  for (WebSocketClient* ws : {loggedOut.get(), expiring.get()}) {
    std::optional<WebSocketFrame> frame;
    while ((frame = ws->Read(kArrives)) && frame->Opcode != 8) {
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->CloseCode(), 1008);
  }
  // The user's other session keeps its stream.
  const std::string key = FreshId();
  subscribe(*other, {key});
}

// Frames wait for a client that does not read; once more than 1 MiB waits
// and none has gone out for the stall time (1 s here, 10 s in service),
// the stream is closed.
TEST_F(EventsHub, ClosesWith1008AStreamWhoseClientDoesNotRead) {
  Events::HubOptions options;
  options.Stream.StallTimeout = 1s;
  options.DropQueueBytes = 64 << 20;  // closed, not dropped, here
  TestServer::Peer peer(*server_, options);
  auto a = newAccount("events-slow");
  const std::string key = FreshId();
  auto slow = stream(a.Token, peer.Port(), 4096);
  subscribe(*slow, {key});
  // Over the 1 MiB queue and the few MiB the sockets between can hold,
  // each frame within 64 KiB.
  for (int i = 0; i < 3; ++i) post(a, burst({{key, 50}}, std::string(50 << 10, 'd')));
  std::this_thread::sleep_for(3s);  // not reading, for longer than the stall time
  int messages = 0;
  std::optional<WebSocketFrame> frame;
  while ((frame = slow->Read(kArrives)) && frame->Opcode != 8) messages += frame->Opcode == 1;
  ASSERT_TRUE(frame) << messages;
  EXPECT_EQ(frame->CloseCode(), 1008);
  EXPECT_EQ(frame->Payload.substr(2), "send queue full");
  EXPECT_LT(messages, 150);
}

// A client that reads is not closed while more than 1 MiB waits for it.
TEST_F(EventsHub, KeepsAStreamThatReadsBehindALongQueue) {
  auto a = newAccount("events-reading");
  const std::string key = FreshId();
  auto reader = stream(a.Token, 0, 4096);
  subscribe(*reader, {key});
  post(a, burst({{key, 40}}, std::string(40 << 10, 'd')));  // 1.6 MB of frames at once
  auto seen = framesUntilQuiet(*reader);
  EXPECT_EQ(seen["message"], 40);
  EXPECT_EQ(seen["close"], 0);
  post(a, textMessage(key));
  EXPECT_TRUE(nextMessage(*reader));
}

// An event whose frame would pass 64 KiB comes as a hint naming what to
// fetch, and the stream reads on: rows of 600 KB filed into someone's list
// cannot push their stream off.
TEST_F(EventsHub, SendsAnEventTooLongForOneFrameAsAHint) {
  auto a = newAccount("events-hint-a");
  auto b = newAccount("events-hint-b");
  const std::string key = FreshId();
  auto wsA = stream(a.Token, 0, 4096);
  auto wsB = stream(b.Token, 0, 4096);
  subscribe(*wsA, {key});

  post(a, textMessage(key, std::string(70 << 10, 'm')));
  auto hint = wsA->ReadType("message_hint", kArrives);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->Payload,
            "{\n  \"type\": \"message_hint\",\n  \"association_key\": " + jsonString(key) +
                ",\n  \"id\": " + jsonString(newestId(a, key)) + "\n}");

  const std::string big(600 << 10, 'k');
  for (int i = 0; i < 3; ++i) {
    auto filed = authed(a.Token, "POST", "/friend_request",
                        R"({"user_id": ")" + b.Id +
                            R"(", "friend_id": "f", "friend_username": "a", "friend_image_path": "",
                               "asymmetric_public_key": ")" +
                            big + R"(", "symmetric_key": "s"})");
    ASSERT_EQ(filed.Status, 200) << filed.Body;
    std::string id = filed.Body.substr(filed.Body.find("\"id\": \"") + 7, 36);
    auto requestHint = wsB->ReadType("friend_request_hint", kArrives);
    ASSERT_TRUE(requestHint) << i;
    EXPECT_EQ(requestHint->Payload,
              "{\n  \"type\": \"friend_request_hint\",\n  \"id\": " + jsonString(id) + "\n}");
  }
  // Small events still come whole, on streams still open.
  const std::string smallKey = FreshId();
  subscribe(*wsA, {smallKey});
  post(a, textMessage(smallKey));
  auto whole = nextMessage(*wsA);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Payload, expectedFrame(a, smallKey));
  auto small =
      authed(a.Token, "POST", "/friend_request",
             R"({"user_id": ")" + b.Id +
                 R"(", "friend_id": "f", "friend_username": "small", "friend_image_path": "",
                             "asymmetric_public_key": "k", "symmetric_key": "s"})");
  ASSERT_EQ(small.Status, 200);
  EXPECT_TRUE(wsB->ReadType("friend_request", kArrives));
}

// A stream whose queue would pass its bound (4 MiB in service) has it
// dropped and gets a resync instead: it is behind, not gone.
TEST_F(EventsHub, DropsTheQueueOfAStreamFarBehindForAResync) {
  Events::HubOptions options;
  options.DropQueueBytes = 512 << 10;
  options.Stream.StallTimeout = 60s;  // not closed for not reading, here
  TestServer::Peer peer(*server_, options);
  auto a = newAccount("events-drop");
  const std::string key = FreshId();
  auto behind = stream(a.Token, peer.Port(), 4096);
  subscribe(*behind, {key});
  post(a, burst({{key, 40}}, std::string(40 << 10, 'd')));
  std::this_thread::sleep_for(200ms);  // the peer meets the full socket
  auto seen = framesUntilQuiet(*behind, 3s);
  EXPECT_GE(seen["resync"], 1);
  EXPECT_LT(seen["message"], 40);
  EXPECT_EQ(seen["close"], 0);
  post(a, textMessage(key));
  EXPECT_TRUE(nextMessage(*behind));
}

// More changes waiting for one key than its bound (1,000), or more in all
// than the hub's bound (the key with most goes first), resync only the
// streams that follow that key; the others get their events, and the key's
// own events flow again after its resync.
TEST_F(EventsHub, OneBurstResyncsOnlyTheStreamsThatFollowIt) {
  Events::HubOptions small;
  small.MaxWaiting = 300;
  TestServer::Peer peer(*server_, small);
  struct Case {
    const char* what;
    unsigned short port;
    int burst, beside;  // messages in one commit under the burst's key and another key
  } cases[] = {
      {"one key over its bound", 0, 1100, 1},
      {"all keys over the hub's bound", peer.Port(), 250, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = newAccount("events-burst-a");
    auto b = newAccount("events-burst-b");
    const std::string hot = FreshId(), other = FreshId();
    auto follower = stream(a.Token, c.port);
    auto bystander = stream(b.Token, c.port);
    subscribe(*follower, {hot});
    subscribe(*bystander, {other});
    post(a, burst({{hot, c.burst}, {other, c.beside}}));
    post(b, textMessage(other));
    auto followed = framesUntilQuiet(*follower);
    EXPECT_EQ(followed["resync"], 1);
    EXPECT_EQ(followed["message"], 0);
    auto beside = framesUntilQuiet(*bystander);
    EXPECT_EQ(beside["message"], c.beside + 1);
    EXPECT_EQ(beside["resync"], 0);
    post(a, textMessage(hot));
    EXPECT_TRUE(nextMessage(*follower));
  }
}

// Past the hub's bound with no key holding more than one change (a long
// standby stall under many keys), everything waiting gives way to one
// resync of every stream; delivery then goes on.
TEST_F(EventsHub, ManyKeysOverTheBoundResyncEveryStreamOnce) {
  Events::HubOptions small;
  small.MaxWaiting = 300;
  TestServer::Peer peer(*server_, small);
  auto a = newAccount("events-wide-a");
  auto b = newAccount("events-wide-b");
  std::vector<std::pair<std::string, int>> wide;
  for (int i = 0; i < 400; ++i) wide.emplace_back(FreshId(), 1);
  const std::string other = FreshId();
  auto follower = stream(a.Token, peer.Port());
  auto bystander = stream(b.Token, peer.Port());
  subscribe(*follower, {wide.front().first});
  subscribe(*bystander, {other});
  post(a, burst(wide));
  for (auto* ws : {follower.get(), bystander.get()}) {
    auto seen = framesUntilQuiet(*ws);
    EXPECT_EQ(seen["resync"], 1);
    EXPECT_EQ(seen["message"], 0);
  }
  post(b, textMessage(other));
  EXPECT_TRUE(nextMessage(*bystander));
}

// Resyncs asked for within a second of a stream's last one come as one, at
// the second's end; none is lost.
TEST_F(EventsHub, SendsAStreamAtMostOneResyncAGap) {
  Events::HubOptions never;
  never.ResyncGap = std::chrono::hours(1);
  TestServer::Peer peer(*server_, never);
  auto a = newAccount("events-gap");
  const std::string key = FreshId();
  auto onPeer = stream(a.Token, peer.Port());
  auto onServer = stream(a.Token);  // the service's gap of 1 s
  subscribe(*onPeer, {key});
  subscribe(*onServer, {key});
  for (int i = 0; i < 3; ++i) post(a, burst({{key, 1100}}));
  post(a, textMessage(key));
  auto seen = framesUntilQuiet(*onPeer);
  EXPECT_EQ(seen["resync"], 1);
  EXPECT_EQ(seen["message"], 1);
  // Three overflows within the gap or not, each is answered by a resync
  // that comes after it: two at least, the last within the gap's end.
  auto resyncs = framesUntilQuiet(*onServer, 3s)["resync"];
  EXPECT_GE(resyncs, 2);
  EXPECT_LE(resyncs, 3);
}

}  // namespace
