// Live delivery with the built binary against real databases: a post
// acknowledged by a server that is killed at once still reaches another
// server's stream, and no server leaves its replication slot behind; a
// commit is shown only once the synchronous standby has it; a hub's stream
// counted as the synchronous standby confirms nothing a standby lacks; and a database
// without logical WAL costs live delivery only, with one clear line.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "EndToEnd/LoadSupport.hpp"
#include "Support/HttpClient.hpp"
#include "Support/PrivateCluster.hpp"
#include "Support/Process.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"
#include "Support/WebSocketClient.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::FreshId;
using TestSupport::Quoted;
using TestSupport::WebSocketClient;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string textMessage(const std::string& key, const std::string& data) {
  const std::string id = FreshId();
  return R"([{"message_data": {"id": ")" + id + R"(", "data": ")" + data +
         R"(", "sender_id": "s", "symmetric_key": "k"}, "message": [{"message_data_id": ")" + id +
         R"(", "association_key": ")" + key + R"(", "symmetric_key": "w"}]}])";
}

int post(unsigned short port, const std::string& token, const std::string& body) {
  TestSupport::HttpClient client(port);
  client.SetTimeout(60s);
  return client
      .Send("POST", "/api/v1/auth/message", body, {TestSupport::SessionCookieHeader(token)})
      .Status;
}

// A server of its own on `primary`'s socket, on the usual ports.
std::unique_ptr<TestSupport::ServerProcess> serveOn(const TestSupport::PrivateCluster& primary) {
  return std::make_unique<TestSupport::ServerProcess>(
      std::vector<std::string>{},
      std::map<std::string, std::string>{{"QUORVEL_DB_HOST", primary.SocketDir()},
                                         {"QUORVEL_DB_PASSWORD", "unused"},
                                         {"QUORVEL_DB_NAME", "postgres"},
                                         {"QUORVEL_THREADS", "2"},
                                         {"QUORVEL_DB_CONNECTIONS", "2"},
                                         {"TZ", "UTC"}});
}

// Files a friend request named `name` into `user`'s list on a thread of
// its own, which sets `status` to the reply's once it comes.
std::jthread fileRequest(const std::string& token, const std::string& user, const std::string& name,
                         std::atomic<int>& status) {
  return std::jthread([=, &status] {
    TestSupport::HttpClient client(8080);
    client.SetTimeout(60s);
    status = client
                 .Send("POST", "/api/v1/auth/friend_request",
                       R"({"user_id": ")" + user + R"(", "friend_id": "f", "friend_username": ")" +
                           name + R"(", "asymmetric_public_key": "k", "symmetric_key": "s"})",
                       {TestSupport::SessionCookieHeader(token)})
                 .Status;
  });
}

std::unique_ptr<WebSocketClient> follow(unsigned short port, const std::string& token,
                                        const std::string& key) {
  WebSocketClient::Options options;
  options.Headers = {TestSupport::SessionCookieHeader(token)};
  auto ws = std::make_unique<WebSocketClient>(port, "/api/v1/auth/events", options);
  EXPECT_TRUE(ws->Upgraded()) << ws->Reply().StatusLine << ws->Reply().Body;
  if (!ws->Upgraded()) return ws;
  EXPECT_TRUE(ws->SendText("{\"subscribe\": [\"" + key + "\"]}"));
  EXPECT_TRUE(ws->ReadType("subscribed", 10s));
  return ws;
}

// The operations listener's figure `name`, or -1.
long metric(const std::string& name) {
  TestSupport::HttpClient admin(9090);
  auto page = admin.Send("GET", "/metrics");
  auto at = page.Body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stol(page.Body.substr(at + name.size() + 2));
}

// A user and a session stored through `sql`, which runs one statement.
template <class Sql>
std::string insertAccount(Sql sql, const std::string& name, const std::string& id = FreshId()) {
  const auto token = Platform::Uuid::NewRandom().first;
  sql("INSERT INTO users (id, username, password, asymmetric_private_key, asymmetric_public_key, "
      "symmetric_key) VALUES (" +
      Quoted(id) + ", " + Quoted(name) + ", 'x', 'p', 'q', 's')");
  sql("INSERT INTO sessions (id, user_id, expiry) VALUES (" +
      Quoted(Auth::SessionID(token).String()) + ", " + Quoted(id) + ", now() + interval '1 day')");
  return token.String();
}

// A friend request filed while `standby` is frozen, so that its commit
// waits for it. The standby is thawed at the end whatever fails, before the
// writer is joined.
struct HeldRequest {
  HeldRequest(TestSupport::PrivateCluster& standby, const std::string& token,
              const std::string& user, const std::string& name)
      : Standby(standby) {
    Standby.Freeze();
    Writer = fileRequest(token, user, name, Status);
  }
  ~HeldRequest() { Standby.Thaw(); }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

  TestSupport::PrivateCluster& Standby;
  std::atomic<int> Status{0};
  std::jthread Writer;
};

TEST(LiveDelivery, APostOfAKilledServerReachesAnotherServerAndNoServerLeavesItsSlot) {
  TestSupport::TestServer b;  // in this process, on a port of its own
  const auto& db = b.Db();
  auto slots = [&] {
    return db.Scalar(
        "SELECT count(*) FROM pg_replication_slots WHERE database = current_database()");
  };
  const std::string token = EndToEnd::InsertAccount(db, "kill-writer");
  const std::string key = FreshId();
  auto ws = follow(b.Port(), token, key);
  const auto env = TestSupport::ServerEnvironment(
      db.Name(),
      {{"QUORVEL_THREADS", "2"}, {"QUORVEL_DB_CONNECTIONS", "2"}, {"QUORVEL_ADMIN_ADDR", ""}});

  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    TestSupport::ServerProcess a({}, env);
    ASSERT_TRUE(EndToEnd::Serving(a)) << a.Stderr();
    ASSERT_TRUE(waitUntil([&] { return slots() == "2"; })) << slots();
    const std::string data = "from-a-" + std::to_string(sig);
    ASSERT_EQ(post(8080, token, textMessage(key, data)), 204);
    a.Signal(sig);  // right after its reply
    auto frame = ws->ReadType("message", 10s);
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->Payload.find("\"data\": \"" + data + "\""), std::string::npos)
        << frame->Payload;
    a.Wait(40s);
    EXPECT_TRUE(waitUntil([&] { return slots() == "1"; })) << "left: " << slots();
  }
}

// While the synchronous standby hangs, a write waits for it and its event
// is held: the commit is decoded (the hub holds it) but not shown. Once the
// standby answers, both happen, the event after the standby has the WAL.
// A friend request is one transaction, so its commit is the one held. A
// stream that begins to follow while a commit is held gets its event too,
// and so does one whose commit other sessions see only late.
TEST(LiveDelivery, ACommitIsShownOnlyOnceTheSynchronousStandbyHasIt) {
  TestSupport::PrivateCluster primary(
      "wal_level = logical\nsynchronous_standby_names = 'standby1'\n");
  TestSupport::PrivateCluster standby(primary, "standby1");
  ASSERT_TRUE(waitUntil([&] {
    return primary.Scalar(
               "SELECT count(*) FROM pg_stat_replication WHERE application_name = "
               "'standby1' AND sync_state = 'sync'") == "1";
  }));
  auto serving = serveOn(primary);
  auto& server = *serving;
  ASSERT_TRUE(EndToEnd::Serving(server)) << server.Stderr();
  ASSERT_TRUE(waitUntil([] { return metric("quorvel_events_listening") == 1; })) << server.Stderr();
  const std::string user = FreshId();
  auto account = [&](const std::string& name, const std::string& id) {
    return insertAccount([&](const std::string& sql) { primary.Scalar(sql); }, name, id);
  };
  const std::string token = account("gate-user", user);
  auto ws = follow(8080, token, FreshId());

  HeldRequest first(standby, token, user, "held");
  ASSERT_TRUE(waitUntil([] { return metric("quorvel_events_waiting") == 1; }))
      << "the commit was decoded and held";
  EXPECT_FALSE(ws->ReadType("friend_request", 1s));
  EXPECT_EQ(first.Status.load(), 0) << "the writer has no reply yet";
  const std::string written = primary.Scalar("SELECT pg_current_wal_flush_lsn()::text");
  standby.Thaw();

  auto frame = ws->ReadType("friend_request", 20s);
  first.Writer.join();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->Payload.find("\"friend_username\": \"held\""), std::string::npos);
  EXPECT_EQ(first.Status.load(), 200);
  EXPECT_EQ(standby.Scalar("SELECT pg_last_wal_receive_lsn() >= '" + written + "'::pg_lsn"), "t");
  EXPECT_EQ(metric("quorvel_events_waiting"), 0);

  // A stream that begins to follow after the commit was decoded, while it
  // waits for the standby and is visible to no one, still gets its event:
  // its first page cannot show it.
  const std::string later = FreshId();
  const std::string laterToken = account("gate-later", later);
  HeldRequest second(standby, token, later, "followed-later");
  // The commit waits for the standby; the hub has been sent its WAL.
  ASSERT_TRUE(waitUntil([&] {
    return primary.Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") ==
           "1";
  }));
  const std::string held = primary.Scalar("SELECT pg_current_wal_flush_lsn()::text");
  ASSERT_TRUE(waitUntil([&] {
    return primary.Scalar(
               "SELECT count(*) FROM pg_stat_replication WHERE application_name = "
               "'quorvel-events' AND sent_lsn >= '" +
               held + "'::pg_lsn") == "1";
  }));
  std::this_thread::sleep_for(200ms);  // for the hub to decode what it was sent
  auto laterWs = follow(8080, laterToken, FreshId());
  standby.Thaw();
  auto laterFrame = laterWs->ReadType("friend_request", 20s);
  second.Writer.join();
  ASSERT_TRUE(laterFrame);
  EXPECT_NE(laterFrame->Payload.find("\"friend_username\": \"followed-later\""), std::string::npos);
  EXPECT_EQ(second.Status.load(), 200);

  // A commit on the standby whose backend stopped before it was done with
  // it: no other session sees its rows yet, and its event waits for them
  // rather than taking the row for deleted.
  const std::string stalled = FreshId();
  const std::string stalledToken = account("gate-stalled", stalled);
  auto stalledWs = follow(8080, stalledToken, FreshId());
  HeldRequest third(standby, token, stalled, "stalled");
  std::string backend;
  ASSERT_TRUE(waitUntil([&] {
    backend = primary.Scalar(
        "SELECT coalesce(min(pid), 0) FROM pg_stat_activity "
        "WHERE wait_event = 'SyncRep'");
    return backend != "0";
  }));
  const std::string stalledAt = primary.Scalar("SELECT pg_current_wal_flush_lsn()::text");
  const pid_t writerPid = std::stoi(backend);
  ASSERT_EQ(::kill(writerPid, SIGSTOP), 0);
  struct ContinueAtEnd {
    pid_t Pid;
    ~ContinueAtEnd() { ::kill(Pid, SIGCONT); }
  } resume{writerPid};
  standby.Thaw();
  ASSERT_TRUE(waitUntil([&] {
    return primary.Scalar(
               "SELECT count(*) FROM pg_stat_replication WHERE application_name = "
               "'standby1' AND flush_lsn >= '" +
               stalledAt + "'::pg_lsn") == "1";
  }));
  EXPECT_FALSE(stalledWs->ReadType("friend_request", 300ms)) << "shown before it is visible";
  ::kill(writerPid, SIGCONT);
  auto stalledFrame = stalledWs->ReadType("friend_request", 20s);
  third.Writer.join();
  ASSERT_TRUE(stalledFrame) << "the event of a commit seen late";
  EXPECT_NE(stalledFrame->Payload.find("\"friend_username\": \"stalled\""), std::string::npos);
  EXPECT_EQ(third.Status.load(), 200);
}

// synchronous_standby_names = '*' matches a hub's logical stream too (Patroni
// sets it in strict mode while it has no standby to name). The stream must
// not confirm what no physical standby has: here there is none, so the
// commit waits, though the hub has read it and answered the primary's
// requests for replies since, until the setting is emptied.
TEST(LiveDelivery, AHubCountedAsTheSynchronousStandbyConfirmsNothingNoStandbyHas) {
  TestSupport::PrivateCluster primary("wal_level = logical\nwal_sender_timeout = '2s'\n");
  auto serving = serveOn(primary);
  auto& server = *serving;
  ASSERT_TRUE(EndToEnd::Serving(server)) << server.Stderr();
  ASSERT_TRUE(waitUntil([] { return metric("quorvel_events_listening") == 1; })) << server.Stderr();
  const std::string user = FreshId();
  const std::string token =
      insertAccount([&](const std::string& sql) { primary.Scalar(sql); }, "star-user", user);
  auto ws = follow(8080, token, FreshId());  // the user's friend requests are followed
  primary.Scalar("ALTER SYSTEM SET synchronous_standby_names = '*'");
  primary.Scalar("SELECT pg_reload_conf()");
  ASSERT_TRUE(waitUntil([&] { return primary.Scalar("SHOW synchronous_standby_names") == "*"; }));

  std::atomic<int> status{0};
  std::jthread writer([&] {  // one transaction, so its commit is the one held
    TestSupport::HttpClient client(8080);
    client.SetTimeout(60s);
    status =
        client
            .Send("POST", "/api/v1/auth/friend_request",
                  R"({"user_id": ")" + user + R"(", "friend_id": "f", "friend_username": "starred",
                           "asymmetric_public_key": "k", "symmetric_key": "s"})",
                  {TestSupport::SessionCookieHeader(token)})
            .Status;
  });
  struct EmptyAtEnd {  // before the writer is joined, whatever fails
    TestSupport::PrivateCluster& Primary;
    ~EmptyAtEnd() {
      Primary.Scalar("ALTER SYSTEM RESET synchronous_standby_names");
      Primary.Scalar("SELECT pg_reload_conf()");
    }
  } empty{primary};
  ASSERT_TRUE(waitUntil([] { return metric("quorvel_events_waiting") == 1; }))
      << "the commit was decoded and held";
  const std::string written = primary.Scalar("SELECT pg_current_wal_flush_lsn()::text");
  const std::string since = primary.Scalar("SELECT now()::text");
  // Two of the primary's requests for a reply (every second) answered since.
  ASSERT_TRUE(waitUntil([&] {
    return primary.Scalar(
               "SELECT count(*) FROM pg_stat_replication WHERE application_name = "
               "'quorvel-events' AND reply_time > '" +
               since + "'::timestamptz + interval '2 s'") == "1";
  }));
  EXPECT_EQ(status.load(), 0) << "acknowledged while it stood on the primary alone";
  EXPECT_EQ(primary.Scalar("SELECT count(*) FROM pg_stat_replication WHERE application_name = "
                           "'quorvel-events' AND coalesce(flush_lsn, '0/0') >= '" +
                           written + "'"),
            "0");

  primary.Scalar("ALTER SYSTEM RESET synchronous_standby_names");
  primary.Scalar("SELECT pg_reload_conf()");
  writer.join();
  EXPECT_EQ(status.load(), 200);
  EXPECT_TRUE(ws->ReadType("friend_request", 20s));
}

TEST(LiveDelivery, WithoutLogicalWalOnlyLiveDeliveryIsUnavailable) {
  TestSupport::PrivateCluster cluster("wal_level = replica\n");
  TestSupport::ServerProcess server({}, {{"QUORVEL_DB_HOST", cluster.SocketDir()},
                                         {"QUORVEL_DB_PASSWORD", "unused"},
                                         {"QUORVEL_DB_NAME", "postgres"},
                                         {"QUORVEL_THREADS", "2"},
                                         {"QUORVEL_DB_CONNECTIONS", "2"},
                                         {"TZ", "UTC"}});
  ASSERT_TRUE(EndToEnd::Serving(server)) << server.Stderr();
  const std::string line =
      "events: live delivery is unavailable: ERROR: logical decoding requires wal_level >= logical";
  ASSERT_TRUE(server.WaitForStderr(line, 10s)) << server.Stderr();
  const std::string token =
      insertAccount([&](const std::string& sql) { cluster.Scalar(sql); }, "no-wal-user");

  TestSupport::HttpClient client(8080);
  auto events = client.Send("GET", "/api/v1/auth/events", "",
                            {TestSupport::SessionCookieHeader(token),
                             {"Upgrade", "websocket"},
                             {"Connection", "Upgrade"},
                             {"Sec-WebSocket-Version", "13"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(events.Status, 503);
  EXPECT_EQ(events.Body, "live delivery is unavailable\n");
  EXPECT_EQ(client.Send("GET", "/api/v1/auth/check", "", {TestSupport::SessionCookieHeader(token)})
                .Status,
            200);
  EXPECT_EQ(post(8080, token, textMessage(FreshId(), "stored")), 204);
  EXPECT_EQ(TestSupport::HttpClient(9090).Send("GET", "/readyz").Status, 200);
  EXPECT_EQ(metric("quorvel_events_listening"), 0);
  std::this_thread::sleep_for(2s);  // retries meanwhile
  auto log = server.Stderr();
  EXPECT_EQ(log.find("live delivery is unavailable"), log.rfind("live delivery is unavailable"))
      << "one line per outage: " << log;
  EXPECT_NE(log.find("wal_level = logical"), std::string::npos);
}

}  // namespace
