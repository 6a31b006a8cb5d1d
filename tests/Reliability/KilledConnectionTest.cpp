// A database connection ended by the database (pg_terminate_backend) while
// requests wait on it, seen through HTTP: the requests pending on that
// connection fail with their handler's reply, those on the other
// connections succeed, and later requests succeed on a connection made
// again.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
