// A database connection ended by the database (pg_terminate_backend) while
// requests wait on it, seen through HTTP: the requests pending on that
// connection fail with their handler's reply, those on the other
// connections succeed, and later requests succeed on a connection made
// again. Every connection of the process ended at once, the session
// sweep's among them: readiness comes back with the serving connections,
// and the sweep's connection is made again before its next run.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Api/Admin/Listener.hpp"
#include "Config/Constants.hpp"
#include "Database/Database.hpp"
#include "Database/Operations.hpp"
#include "Platform/PeriodicTask.hpp"
#include "Support/ApiTest.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::FreshId;
using TestSupport::HttpClient;
using TestSupport::HttpResponse;
using TestSupport::Quoted;
using TestSupport::TestServer;

// A connection of the test's own to the server's database, for holding a
// lock across statements.
class AdminSession {
 public:
  explicit AdminSession(const TestSupport::TestDatabase& db) {
    std::string info;
    for (const auto& [k, v] : db.Params().Values) info += k + "='" + v + "' ";
    conn_ = PQconnectdb(info.c_str());
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~AdminSession() { PQfinish(conn_); }
  bool Connected() const { return PQstatus(conn_) == CONNECTION_OK; }
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
    PQclear(r);
  }

 private:
  PGconn* conn_ = nullptr;
};

std::string textBatch(const std::string& data) {
  return R"([{"message_data": {"id": ")" + data +
         R"(", "data": "enc", "sender_id": "s", "symmetric_key": "k"},
            "message": [{"message_data_id": ")" +
         data + R"(", "association_key": ")" + FreshId() + R"(", "symmetric_key": "w"}]}])";
}

// Two event loops (the test server's), each with one read and one write
// connection: every message post of a loop queues on that loop's one write
// connection.
TEST(KilledConnection, OnlyTheRequestsPendingOnItFail) {
  TestServer server([](Config::Settings& s) { s.DbConnectionsPerLoop = 2; });
  auto account = server.CreateAccount("killed-connection");
  const auto cookie = TestSupport::SessionCookieHeader(account.Token);
  auto stored = [&](const std::string& data) {
    return server.Db().Scalar("SELECT count(*) FROM message_data WHERE id = " + Quoted(data)) +
           "/" +
           server.Db().Scalar("SELECT count(*) FROM messages WHERE message_data_id = " +
                              Quoted(data));
  };

  // Connections made one after another go to the loops in turn: even and
  // odd clients are on different loops.
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->SetTimeout(60s);
  }

  std::vector<std::string> ids(kClients);
  std::vector<HttpResponse> replies(kClients);
  // Joined on every path, after the lock below is gone.
  std::vector<std::jthread> senders;

  // The inserts wait behind a lock the test holds, so they are all pending
  // on the two write connections when one of them is ended.
  AdminSession admin(server.Db());
  ASSERT_TRUE(admin.Connected());
  admin.Exec("BEGIN");
  admin.Exec("LOCK TABLE message_data IN EXCLUSIVE MODE");

  for (int i = 0; i < kClients; ++i) {
    ids[i] = FreshId();
    senders.emplace_back([&, i] {
      replies[i] = clients[i]->Send("POST", "/api/v1/auth/message", textBatch(ids[i]), {cookie});
    });
  }
  const std::string waiters =
      "SELECT string_agg(pid::text, ',' ORDER BY pid) FROM pg_stat_activity WHERE datname = " +
      Quoted(server.Db().Name()) + " AND wait_event_type = 'Lock'";
  std::string blocked;
  for (int i = 0; i < 500 && blocked.find(',') == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    blocked = server.Db().Scalar(waiters);
  }
  ASSERT_NE(blocked.find(','), std::string::npos) << "both write connections wait: " << blocked;
  // The other posts have only their session to read (not blocked) before
  // they queue behind the first one on their connection.
  std::this_thread::sleep_for(500ms);
  const std::string killed = blocked.substr(0, blocked.find(','));
  TestSupport::AdminExec("SELECT pg_terminate_backend(" + killed + ")");
  std::this_thread::sleep_for(200ms);
  admin.Exec("ROLLBACK");
  for (auto& t : senders) t.join();

  std::vector<int> failed;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    if (replies[i].Status == 204) {
      EXPECT_EQ(stored(ids[i]), "1/1");
      continue;
    }
    failed.push_back(i);
    EXPECT_EQ(replies[i].Status, 500);
    EXPECT_EQ(replies[i].Body, "Error\n");
    EXPECT_EQ(stored(ids[i]), "0/0");
  }
  ASSERT_EQ(failed.size(), kClients / 2u) << "the posts of one loop fail, those of the other not";
  for (int i : failed) EXPECT_EQ(i % 2, failed.front() % 2) << i;

  // Later requests, on the same client connections, succeed: the lost
  // connection is made again.
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const std::string data = FreshId();
    auto reply = clients[i]->Send("POST", "/api/v1/auth/message", textBatch(data), {cookie});
    EXPECT_EQ(reply.Status, 204) << reply.Body;
    EXPECT_EQ(stored(data), "1/1");
  }
  EXPECT_NE(server.Db().Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + killed), "1");
}

// The sweep runs on a thread of its own, on demand here rather than once a
// minute. Its run while the database refuses connections fails, and leaves
// its connection down; only the serving loops' connections count for
// readiness, and every one is made again in the background.
TEST(KilledConnection, ReadinessAndTheSweepComeBackWithoutWaitingForTheNextSweep) {
  TestServer server;
  auto [admin, err] = Admin::Listener::Start(
      {.Api = &server.Server(), .Database = Database::DB.get()}, "127.0.0.1", 0);
  ASSERT_FALSE(err) << err.message();
  auto readyz = [&] { return HttpClient(admin->Port()).Send("GET", "/readyz").Status; };
  auto awaitReady = [&](int status) {
    for (int i = 0; i < 200 && readyz() != status; ++i) std::this_thread::sleep_for(50ms);
    return readyz();
  };
  auto account = server.CreateAccount("sweep-readiness");
  ASSERT_EQ(
      HttpClient(server.Port())
          .Send("GET", "/api/v1/auth/check", "", {TestSupport::SessionCookieHeader(account.Token)})
          .Status,
      200);
  ASSERT_EQ(awaitReady(200), 200);

  // A run on demand: the sweep itself, after a read saying whether the
  // sweep's connection was made before the run was asked for.
  std::atomic<bool> asked{false};
  std::atomic<int> runs{0};
  std::atomic<bool> failed{false}, madeBefore{false};
  std::string askedAt;  // the database's clock; set before `asked`
  Platform::PeriodicTask sweep(20ms, [&] {
    if (!asked.exchange(false)) return;
    auto [r, e] = Database::DB->Exec(
        "SELECT backend_start < $1::timestamptz FROM pg_stat_activity WHERE pid = pg_backend_pid()",
        {Platform::Pg::Text(askedAt)});
    auto [deleted, sweepErr] = Database::DeleteExpiredSessions(Config::kSessionSweepLimit);
    madeBefore = !e && r.Rows() == 1 && r.GetBool(0, 0);
    failed = e || sweepErr;
    ++runs;
  });
  // Without `stamp`, the time of the run before stands (the database is
  // not there to ask).
  auto runSweep = [&](bool stamp = true) {
    if (stamp) askedAt = server.Db().Scalar("SELECT clock_timestamp()::text");
    const int before = runs;
    asked = true;
    for (int i = 0; i < 500 && runs == before; ++i) std::this_thread::sleep_for(20ms);
    return runs > before;
  };
  ASSERT_TRUE(runSweep());
  EXPECT_FALSE(failed);

  const std::string name = server.Db().Name();
  TestSupport::AdminExec("ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS false");
  TestSupport::AdminExec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
  EXPECT_EQ(awaitReady(503), 503);
  ASSERT_TRUE(runSweep(false));
  EXPECT_TRUE(failed) << "the sweep could not reach the database";

  TestSupport::AdminExec("ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS true");
  EXPECT_EQ(awaitReady(200), 200) << "ready again with no run of the sweep";
  // Longer than the longest wait between two attempts to connect (1 s).
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(runSweep());
  EXPECT_FALSE(failed);
  EXPECT_TRUE(madeBefore) << "the sweep's connection was made again before it was needed";
}

}  // namespace
