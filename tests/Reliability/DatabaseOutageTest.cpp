// The database going away under a mixed load and coming back: the server
// keeps running, answers what it cannot do with its handlers' error replies,
// serves normally again as soon as the database is back, and loses nothing
// it answered 2xx.
//
// The database is a PostgreSQL cluster of the test's own, reached through a
// Unix socket in a directory of its own: the machine's shared server is never
// stopped.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Api/Auth/SessionCookie.hpp"
#include "Api/Routes.hpp"
#include "Config/Settings.hpp"
#include "Database/Database.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/Router/Router.hpp"
#include "Platform/Warnings.hpp"
#include "Support/HttpClient.hpp"
#include "Support/PrivateCluster.hpp"
#include "Support/Values.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::FreshId;
using TestSupport::HttpClient;
using TestSupport::Quoted;

// How long the database stays away, and the promises the server makes.
constexpr auto kOutage = 10s;
constexpr int kStatementTimeoutSeconds = 2;
constexpr auto kRecovery = 2s;  // back to normal after the database's return
// A reply during the outage comes within the statement deadline: the
// statement time-out and the margin after which the connection counts as
// lost (5 s, Pipe.cpp), with 3 s of slack for a loaded machine.
constexpr auto kReplyBound = std::chrono::seconds(kStatementTimeoutSeconds) + 5s + 3s;

// The API served in-process on an ephemeral port over the private cluster.
class OutageServer {
 public:
  explicit OutageServer(const std::string& socketDir) {
    Config::Settings settings;
    settings.AttachmentsDir = std::filesystem::temp_directory_path();
    settings.StatementTimeout = kStatementTimeoutSeconds;
    settings.DbConnectionsPerLoop = 3;
    Config::SetCurrentSettings(settings);
    Platform::SetHashQueueLimit(settings.HashQueuePerCore);
    auto [pool, err] = Database::Open(
        {{{"host", socketDir}, {"port", "5432"}, {"user", "postgres"}, {"dbname", "postgres"}}});
    if (err) throw std::runtime_error(err.message());
    if (auto merr = Database::Migrate(*pool)) throw std::runtime_error(merr.message());
    Database::DB = std::move(pool);
    Api::InitAPIEndpoints(router_);
    Platform::Http::ServerOptions options;
    options.Port = 0;
    options.DualStack = false;
    options.Threads = 2;
    server_ = std::make_unique<Platform::Http::Server>(options, router_.AsHandler());
    if (auto lerr = server_->Listen()) throw std::runtime_error(lerr.message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~OutageServer() {
    server_->Shutdown();
    thread_.join();
    server_.reset();
    Database::DB.reset();
  }
  unsigned short Port() const { return server_->Port(); }

 private:
  Platform::Router router_;
  std::unique_ptr<Platform::Http::Server> server_;
  std::thread thread_;
};

enum class Op { PostMessage, Signup, Check, ListMessages };

struct Outcome {
  Op Kind;
  std::string Key;  // the message data id or the user name
  int Status = 0;
  std::string Body;
  Clock::time_point Start, End;
};

std::string messageBody(const std::string& data, const std::string& key) {
  return R"([{"message_data": {"id": ")" + data +
         R"(", "data": "enc", "sender_id": "s", "symmetric_key": "k"},
            "message": [{"message_data_id": ")" +
         data + R"(", "association_key": ")" + key + R"(", "symmetric_key": "w"}]}])";
}

std::string signupBody(const std::string& name) {
  return R"({"username": ")" + name + R"(", "password": "pw", "confirm_password": "pw",
            "asymmetric_private_key": "p", "asymmetric_public_key": "q", "symmetric_key": "s"})";
}

TEST(DatabaseOutage, ServerAnswersThroughItAndRecoversWithoutLosingAcknowledgedWrites) {
  TestSupport::PrivateCluster cluster;
  OutageServer server(cluster.SocketDir());

  const std::string userId = FreshId();
  const auto token = Platform::Uuid::NewRandom().first;
  cluster.Scalar(
      "INSERT INTO users (id, username, password, asymmetric_private_key, asymmetric_public_key, "
      "symmetric_key) VALUES (" +
      Quoted(userId) + ", 'loaded', 'x', 'p', 'q', 's');" +
      "INSERT INTO sessions (id, user_id, expiry) VALUES (" +
      Quoted(Auth::SessionID(token).String()) + ", " + Quoted(userId) +
      ", now() + interval '1 hour')");
  const auto cookie = TestSupport::SessionCookieHeader(token.String());
  const std::string key = FreshId();

  // One thread per kind of request, each one request at a time, briefly
  // pausing between them; every request on a connection of its own.
  std::atomic<bool> stop{false};
  const Op kinds[] = {Op::PostMessage, Op::PostMessage, Op::Signup, Op::Check, Op::ListMessages};
  std::vector<std::vector<Outcome>> outcomes(std::size(kinds));
  std::vector<std::jthread> load;
  // Whatever ends the test, the load stops first and is joined.
  struct StopLoad {
    std::atomic<bool>& Stop;
    ~StopLoad() { Stop = true; }
  } stopLoad{stop};
  for (std::size_t t = 0; t < std::size(kinds); ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        Outcome o{kinds[t], "", 0, "", Clock::now(), {}};
        HttpClient client(server.Port());
        client.SetTimeout(60s);
        TestSupport::HttpResponse reply;
        switch (o.Kind) {
          case Op::PostMessage:
            o.Key = FreshId();
            reply = client.Send("POST", "/api/v1/auth/message", messageBody(o.Key, key), {cookie});
            break;
          case Op::Signup:
            o.Key = "outage-" + std::to_string(i);
            reply = client.Send("POST", "/api/v1/signup", signupBody(o.Key));
            break;
          case Op::Check: reply = client.Send("GET", "/api/v1/auth/check", "", {cookie}); break;
          case Op::ListMessages:
            reply = client.Send("GET", "/api/v1/auth/messages/" + key, "", {cookie});
            break;
        }
        o.Status = reply.Status;
        o.Body = reply.Body;
        o.End = Clock::now();
        outcomes[t].push_back(std::move(o));
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  std::this_thread::sleep_for(2s);
  const auto stopped = Clock::now();
  cluster.StopImmediately();
  std::this_thread::sleep_for(kOutage);
  cluster.Start();
  const auto back = Clock::now();  // pg_ctl returns once it accepts connections
  std::this_thread::sleep_for(kRecovery + 3s);
  stop = true;
  for (auto& t : load) t.join();

  std::vector<Outcome> all;
  for (auto& list : outcomes) all.insert(all.end(), list.begin(), list.end());

  // The errors each handler answers when the database cannot be asked: a
  // session that cannot be checked is refused (401), a failed store is 500,
  // and signup answers a name it cannot check as invalid (422).
  auto allowedFailure = [](const Outcome& o) {
    switch (o.Kind) {
      case Op::Signup: return o.Status == 422 || o.Status == 500;
      default: return o.Status == 401 || o.Status == 500;
    }
  };
  int before = 0, during = 0, after = 0, failedDuring = 0;
  std::map<int, int> duringStatuses;
  std::optional<Clock::duration> firstOkAfterReturn;
  for (const Outcome& o : all) {
    SCOPED_TRACE("kind " + std::to_string(static_cast<int>(o.Kind)) + " " + o.Key);
    ASSERT_NE(o.Status, 0) << "every request gets an answer";
    const bool ok = o.Status >= 200 && o.Status < 300;
    EXPECT_LE(o.End - o.Start, kReplyBound);
    if (o.End < stopped) {
      ++before;
      EXPECT_TRUE(ok) << o.Status << " " << o.Body;
    } else if (o.Start > back + kRecovery) {
      ++after;
      EXPECT_TRUE(ok) << "served normally after the database's return: " << o.Status << " "
                      << o.Body;
    } else {
      ++during;
      // The figures of the outage itself: asked and answered while it lasted.
      if (o.Start >= stopped && o.End <= back) ++duringStatuses[o.Status];
      if (!ok) {
        ++failedDuring;
        EXPECT_TRUE(allowedFailure(o)) << o.Status << " " << o.Body;
      }
    }
    if (ok && o.Start >= back && (!firstOkAfterReturn || o.End - back < *firstOkAfterReturn))
      firstOkAfterReturn = o.End - back;
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  EXPECT_GT(failedDuring, 0) << "the outage was seen";
  ASSERT_TRUE(firstOkAfterReturn);
  EXPECT_LE(*firstOkAfterReturn, kRecovery);
  std::string statuses;
  QUORVEL_FALSE_RESTRICT_BEGIN
  for (auto [status, n] : duringStatuses)
    statuses += " " + std::to_string(status) + "x" + std::to_string(n);
  QUORVEL_FALSE_RESTRICT_END
  RecordProperty(
      "first_2xx_after_return_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*firstOkAfterReturn).count()));
  std::cout << "requests: " << before << " before, " << during
            << " around the outage (while it lasted:" << statuses << "), " << after
            << " after; first 2xx "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*firstOkAfterReturn).count()
            << " ms after the database's return\n";

  // Everything answered 2xx is stored.
  int posted = 0, signedUp = 0;
  for (const Outcome& o : all) {
    if (o.Status < 200 || o.Status >= 300) continue;
    if (o.Kind == Op::PostMessage) {
      ++posted;
      EXPECT_EQ(cluster.Scalar("SELECT count(*) FROM message_data WHERE id = " + Quoted(o.Key)),
                "1")
          << o.Key;
      EXPECT_EQ(
          cluster.Scalar("SELECT count(*) FROM messages WHERE message_data_id = " + Quoted(o.Key)),
          "1")
          << o.Key;
    } else if (o.Kind == Op::Signup) {
      ++signedUp;
      EXPECT_EQ(cluster.Scalar("SELECT count(*) FROM users WHERE username = " + Quoted(o.Key)), "1")
          << o.Key;
    }
  }
  EXPECT_GT(posted, 0);
  EXPECT_GT(signedUp, 0);
}

}  // namespace
