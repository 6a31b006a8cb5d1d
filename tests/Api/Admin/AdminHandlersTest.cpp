// The operations listener on an ephemeral port of its own, beside the API
// served in-process over its own database: liveness, readiness as the
// database and the API server change, and the metrics page.
#include "Api/Admin/AdminHandlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Database/Database.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Router/Router.hpp"
#include "Support/HttpClient.hpp"
#include "Support/TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::HttpClient;
using TestSupport::HttpResponse;

class AdminListener : public ::testing::Test {
 protected:
  void SetUp() override {
    Api::Admin::InitAdminEndpoints(router_, {&api_.Server(), Database::DB.get()});
    ASSERT_FALSE(router_.Err()) << router_.Err().message();
    Platform::Http::ServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    options.Threads = 1;
    options.ShutdownTimeout = 1s;
    admin_ = std::make_unique<Platform::Http::Server>(options, router_.AsHandler());
    auto err = admin_->Listen();
    ASSERT_FALSE(err) << err.message();
    thread_ = std::thread([this] { admin_->Serve(); });
  }
  void TearDown() override {
    if (!admin_) return;
    admin_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  HttpResponse get(const std::string& target, const std::string& method = "GET") {
    HttpClient client(admin_->Port());
    return client.Send(method, target);
  }

  // Polls until `target` answers `status`, for at most `limit`.
  HttpResponse awaitStatus(const std::string& target, int status, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    HttpResponse r = get(target);
    while (r.Status != status && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      r = get(target);
    }
    return r;
  }

  // A request of the API that reads the database on one of its loops.
  void touchDatabase() {
    auto account = api_.CreateAccount("admin_probe");
    HttpClient client(api_.Port());
    auto r = client.Send("GET", "/api/v1/auth/check", "",
                         {{"Cookie", "session_token=" + account.Token}});
    ASSERT_EQ(r.Status, 200) << r.Body;
  }

  TestSupport::TestServer api_;
  Platform::Router router_;
  std::unique_ptr<Platform::Http::Server> admin_;
  std::thread thread_;
};

TEST_F(AdminListener, AnswersItsRoutesOnItsOwnPortAndNoneOfThemOnTheApis) {
  touchDatabase();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"GET", "/readyz", 200, "ready\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"POST", "/healthz", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = get(c.target, c.method);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
  }
  for (const char* target : {"/healthz", "/readyz", "/metrics"}) {
    SCOPED_TRACE(target);
    HttpClient client(api_.Port());
    EXPECT_EQ(client.Send("GET", target).Status, 404);
  }
}

TEST_F(AdminListener, ReadinessFailsWhileTheDatabaseRefusesConnectionsAndComesBack) {
  touchDatabase();
  ASSERT_EQ(get("/readyz").Status, 200);
  const std::string name = api_.Db().Name();
  TestSupport::AdminExec("ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS false");
  TestSupport::AdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                         name + "'");
  auto down = awaitStatus("/readyz", 503, 10s);
  EXPECT_EQ(down.Status, 503);
  EXPECT_EQ(down.Body, "database unavailable\n");
  EXPECT_EQ(get("/healthz").Status, 200);  // alive all the same
  // Long enough for several attempts to reconnect to fail first.
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(get("/readyz").Status, 503);
    std::this_thread::sleep_for(100ms);
  }

  TestSupport::AdminExec("ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS true");
  // The loop's connections come back in the background, without a request.
  EXPECT_EQ(awaitStatus("/readyz", 200, 10s).Status, 200);
}

TEST_F(AdminListener, ReadinessFailsOnceTheApiServerStops) {
  ASSERT_EQ(get("/readyz").Status, 200);
  api_.Server().Shutdown();
  auto r = get("/readyz");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "stopping\n");
  EXPECT_EQ(get("/healthz").Status, 200);
}

// The samples of a text-format page by name; every sample must follow its
// HELP and TYPE lines.
std::map<std::string, double> samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  const std::regex help(R"(# HELP ([a-z_]+) .+)"), type(R"(# TYPE ([a-z_]+) (counter|gauge))"),
      sample(R"(([a-z_]+) ([0-9]+(\.[0-9]+)?))");
  std::string described, typed;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      described = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], described) << line;
      typed = m[1];
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(m[1], typed) << line;
      out[m[1]] = std::stod(m[2]);
    } else {
      ADD_FAILURE() << "not of the text format: " << line;
    }
  }
  return out;
}

TEST_F(AdminListener, MetricsFollowTheProcessAndTheApisConnections) {
  auto r = get("/metrics");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto before = samples(r.Body);
  EXPECT_GT(before["process_cpu_seconds_total"], 0);
  EXPECT_GT(before["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(before["process_open_fds"], 0);
  ASSERT_EQ(before.count("quorvel_http_refused_connections_total"), 1u);

  // Connections held open on the API show up as open connections, and as
  // descriptors of the process (each end is in this process).
  constexpr int kHeld = 5;
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<HttpClient>(api_.Port()));
    ASSERT_EQ(held.back()->Send("GET", "/nothing").Status, 404);
  }
  auto during = samples(get("/metrics").Body);
  EXPECT_GE(during["quorvel_http_open_connections"],
            before["quorvel_http_open_connections"] + kHeld);
  EXPECT_GE(during["process_open_fds"], before["process_open_fds"] + 2 * kHeld);

  held.clear();
  auto end = std::chrono::steady_clock::now() + 5s;
  auto after = samples(get("/metrics").Body);
  while (after["quorvel_http_open_connections"] > before["quorvel_http_open_connections"] &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    after = samples(get("/metrics").Body);
  }
  EXPECT_EQ(after["quorvel_http_open_connections"], before["quorvel_http_open_connections"]);
}

}  // namespace
