// The operations listener on an ephemeral port of its own, beside the API
// served in-process over its own database: liveness, readiness as the
// database and the API server change, and the metrics page.
#include "Api/Admin/AdminHandlers.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Api/Admin/Listener.hpp"
#include "Database/Database.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/Router/Router.hpp"
#include "Support/HttpClient.hpp"
#include "Support/TestServer.hpp"
#include "Support/WebSocketClient.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::HttpClient;
using TestSupport::HttpResponse;

class AdminListener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [listener, err] = Admin::Listener::Start(
        {&api_.Server(), Database::DB.get(), &api_.Requests(), &api_.Hub()}, "127.0.0.1", 0);
    ASSERT_FALSE(err) << err.message();
    admin_ = std::move(listener);
    // Until every loop of the API serves, readiness says "starting".
    for (int i = 0; i < 500 && !api_.Server().Started(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(api_.Server().Started());
  }

  // Each call opens a connection of its own to the admin port, so no state carries over from one
  // probe to the next.
  HttpResponse get(const std::string& target, const std::string& method = "GET") {
    HttpClient client(admin_->Port());
    return client.Send(method, target);
  }

  // Polls until `target` answers `status`, for at most `limit`.
  HttpResponse awaitStatus(const std::string& target, int status, std::chrono::seconds limit) {
    // The deadline is checked between requests, and the last reply is returned even when time runs
    // out. Callers therefore still have to compare the status themselves.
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
    // A 200 needs the session to be found, so the database has answered by then. The ASSERT below
    // leaves only this helper; the calling test goes on after a failure.
    auto r = client.Send("GET", "/api/v1/auth/check", "",
                         {{"Cookie", "session_token=" + account.Token}});
    ASSERT_EQ(r.Status, 200) << r.Body;
  }

  TestSupport::TestServer api_;
  std::unique_ptr<Admin::Listener> admin_;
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
  // A wrong method on a known path gives 405 with an empty body, while an unknown path gives 404
  // with text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = get(c.target, c.method);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
  }
  // The reverse direction: the API's port must not know any of the operations routes.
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
  // This setting stops new connections only. Those already open would keep working, so the
  // backends are terminated next; in the opposite order a client could reconnect between the two
  // statements.
  TestSupport::AdminExec("ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS false");
  TestSupport::AdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                         name + "'");
  // Polled, because the server notices the lost connections some time after they are cut.
  auto down = awaitStatus("/readyz", 503, 10s);
  EXPECT_EQ(down.Status, 503);
  EXPECT_EQ(down.Body, "database unavailable\n");
  EXPECT_EQ(get("/healthz").Status, 200);  // alive all the same
  // Long enough for several attempts to reconnect to fail first.
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    // Probes about every 100 ms for 2 seconds, so a readiness that flickers back to 200 while the
    // database still refuses is caught.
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
  // Asked once, without polling: the first answer after Shutdown returns must already be 503. The
  // admin listener is a server of its own and keeps answering.
  auto r = get("/readyz");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "stopping\n");
  EXPECT_EQ(get("/healthz").Status, 200);
}

// Far more idle sockets than the listener once took (64): some send
// nothing, some begin a header and never end it, one idles after a reply.
// Health checks still get through, and every idle socket is closed at its
// 2 s time-out (the test's bound only keeps a broken listener from hanging
// it; the 30 s of the public port's default would pass it).
TEST_F(AdminListener, IdleSocketsCannotHideTheServerFromItsHealthChecks) {
  touchDatabase();
  constexpr int kIdle = 200;
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HttpClient>(admin_->Port()));
    ASSERT_TRUE(idle.back()->Connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send(std::string_view("GET /metrics HTTP/1.1\r\nHost: x\r\n")));
    }
  }
  idle.push_back(std::make_unique<HttpClient>(admin_->Port()));
  ASSERT_EQ(idle.back()->Send("GET", "/healthz").Status, 200);
  for (const char* target : {"/readyz", "/metrics", "/healthz"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).Status, 200);
  }
  for (auto& client : idle) {
    client->SetTimeout(10s);
    EXPECT_TRUE(client->ClosedByPeer());
  }
}

// The samples of a text-format page, by name and labels as written
// ("name{a=\"b\"}"); promtool checks the format itself.
std::map<std::string, double> samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // Lines starting with '#' carry help and type information, not values.
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because label values may hold spaces themselves: `m{a="x y"} 3`
    // gives the key `m{a="x y"}` and the value 3. This relies on samples without a trailing
    // timestamp, which would be taken for the value.
    auto space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    // A series that appears twice keeps its last value, and text that is no number makes stod
    // throw.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// What `promtool check metrics` says of the page: empty when it lints clean.
std::string promtoolFindings(const std::string& page) {
  // The page goes through a file because popen gives a pipe in one direction only, and that one is
  // needed to read the findings.
  const auto file = std::filesystem::temp_directory_path() / "quorvel-metrics-page.txt";
  // The temporary stream is closed at the end of this statement, which flushes the page before
  // promtool reads it.
  std::ofstream(file) << page;
  const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  std::string findings;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "cannot run promtool";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) findings += buf;
  // pclose waits for the shell and returns its wait status. Exit code 127 is the shell's way of
  // saying that the command was not found, reported apart from real findings.
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return "promtool not found (Debian package prometheus): " + findings;
  // The exit status decides: output printed with status 0 is dropped.
  return status == 0 ? "" : findings;
}

TEST_F(AdminListener, MetricsFollowTheProcessAndTheApisConnections) {
  auto r = get("/metrics");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto before = samples(r.Body);
  // Looking up a missing series in the map yields 0, so these comparisons also fail when a series
  // is absent.
  EXPECT_GT(before["process_cpu_seconds_total"], 0);
  EXPECT_GT(before["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(before["process_open_fds"], 0);
  // Zero is a valid value for this counter, so its presence is checked by key instead.
  ASSERT_EQ(before.count("quorvel_http_refused_connections_total"), 1u);

  // Connections held open on the API show up as open connections, and as
  // descriptors of the process (each end is in this process).
  constexpr int kHeld = 5;
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<HttpClient>(api_.Port()));
    // A complete reply proves that the server has accepted the connection; without it the page
    // could be read before the connection is counted.
    ASSERT_EQ(held.back()->Send("GET", "/nothing").Status, 404);
  }
  auto during = samples(get("/metrics").Body);
  EXPECT_GE(during["quorvel_http_open_connections"],
            before["quorvel_http_open_connections"] + kHeld);
  // Five held connections have a client end and a server end each, so at least 10 more
  // descriptors.
  EXPECT_GE(during["process_open_fds"], before["process_open_fds"] + 2 * kHeld);

  // This closes the client ends only. The server sees that later, hence the polling for up to 5
  // seconds.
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

TEST_F(AdminListener, MetricsCountRequestsStatementsHashesAndAttachmentBytes) {
  auto account = api_.CreateAccount("metrics_user", "metrics secret");
  // Taken after the account is made, so that work is not part of the differences below.
  auto before = samples(get("/metrics").Body);

  auto authed = [&](const std::string& method, const std::string& target,
                    const std::string& body = "") {
    HttpClient client(api_.Port());
    return client.Send(method, "/api/v1/auth" + target, body,
                       {TestSupport::SessionCookieHeader(account.Token)});
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(authed("GET", "/check").Status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(HttpClient(api_.Port()).Send("GET", "/api/v1/auth/check").Status, 401);
  ASSERT_EQ(HttpClient(api_.Port()).Send("GET", "/no/such/route").Status, 404);
  ASSERT_EQ(HttpClient(api_.Port())
                .Send("POST", "/api/v1/login",
                      R"({"username":"metrics_user","password":"metrics secret"})")
                .Status,
            200);
  // The length is given because the literal contains NUL bytes, at which the string would
  // otherwise end. The picture has 8 + 5000 = 5008 bytes.
  const std::string picture = std::string("GIF89a\0\0", 8) + std::string(5000, 'p');
  ASSERT_EQ(authed("POST", "/image",
                   R"({"mimetype":"image/gif","extension":"gif","data":")" +
                       Platform::Base64::Encode(picture) + R"("})")
                .Status,
            204);
  // The server picks the file name, so it is read from the user's row.
  const std::string file = api_.Db().Scalar(
      "SELECT a.file_path FROM users u JOIN attachments a ON a.id = u.attachment_id "
      "WHERE u.username = 'metrics_user'");
  auto fetched = HttpClient(api_.Port()).Send("GET", "/files/" + file);
  ASSERT_EQ(fetched.Status, 200);
  ASSERT_EQ(fetched.Body, picture);
  // A live stream: counted as a 101 of its route, and open until closed.
  TestSupport::WebSocketClient::Options streamOptions;
  streamOptions.Headers = {TestSupport::SessionCookieHeader(account.Token)};
  TestSupport::WebSocketClient stream(api_.Port(), "/api/v1/auth/events", streamOptions);
  ASSERT_TRUE(stream.Upgraded()) << stream.Reply().StatusLine;
  // Returns the growth of the gauge as soon as there is any, or 0 after 200 tries, which fails the
  // comparison with 1.
  auto streamsOpen = [&] {
    for (int i = 0; i < 200; ++i) {
      auto now = samples(get("/metrics").Body);
      if (now["quorvel_events_streams"] > before["quorvel_events_streams"])
        return now["quorvel_events_streams"] - before["quorvel_events_streams"];
      std::this_thread::sleep_for(10ms);
    }
    return 0.0;
  };
  EXPECT_EQ(streamsOpen(), 1);

  // One page serves both the format check and the numbers, so both speak of the same moment.
  const std::string page = get("/metrics").Body;
  EXPECT_EQ(promtoolFindings(page), "");
  auto after = samples(page);
  // A series that did not exist before counts from 0.
  auto grew = [&](const std::string& series) { return after[series] - before[series]; };
  const std::string check = R"(route="/api/v1/auth/check")";
  EXPECT_EQ(grew("quorvel_http_requests_total{" + check + R"(,status="200"})"), 3);
  EXPECT_EQ(grew("quorvel_http_requests_total{" + check + R"(,status="401"})"), 2);
  EXPECT_EQ(grew(R"(quorvel_http_requests_total{route="none",status="404"})"), 1);
  EXPECT_EQ(grew(R"(quorvel_http_requests_total{route="/api/v1/login",status="200"})"), 1);
  EXPECT_EQ(grew(R"(quorvel_http_requests_total{route="/api/v1/auth/image",status="204"})"), 1);
  EXPECT_EQ(grew(R"(quorvel_http_requests_total{route="/files/",status="200"})"), 1);
  EXPECT_EQ(grew(R"(quorvel_http_requests_total{route="/api/v1/auth/events",status="101"})"), 1);
  EXPECT_EQ(after["quorvel_events_listening"], 1);
  // Three accepted and two refused checks make 5; this series has no status label.
  EXPECT_EQ(grew("quorvel_http_request_duration_seconds_count{" + check + "}"), 5);
  // Buckets are cumulative, so the unbounded one must equal the count.
  EXPECT_EQ(grew("quorvel_http_request_duration_seconds_bucket{" + check + R"(,le="+Inf"})"), 5);
  EXPECT_GT(grew("quorvel_http_request_duration_seconds_sum{" + check + "}"), 0);
  // Buckets only grow from one bound to the next.
  double last = 0;
  for (double bound : Platform::Metrics::LatencyBounds()) {
    std::ostringstream le;
    le << bound;
    // The bound is written with the stream's default format and must match the page's label
    // exactly. A mismatch reads as 0, which fails once a lower bucket was above 0.
    const double n =
        after["quorvel_http_request_duration_seconds_bucket{" + check + ",le=\"" + le.str() + "\"}"];
    EXPECT_GE(n, last) << le.str();
    last = n;
  }

  // Uploaded once and fetched once, so both counters grow by 5008, the decoded size and not the
  // longer Base64 text.
  EXPECT_EQ(grew("quorvel_attachment_bytes_written_total"), picture.size());
  EXPECT_EQ(grew("quorvel_attachment_bytes_served_total"), picture.size());
  EXPECT_GE(grew("quorvel_db_statements_total"), 5);  // a session lookup per check at least
  EXPECT_GE(grew("quorvel_db_round_trip_seconds_count"), 5);
  EXPECT_GE(after[R"(quorvel_db_connections{state="up"})"], 1);
  EXPECT_EQ(grew("quorvel_password_hash_seconds_count"), 1);  // the login's check
  EXPECT_GT(after["quorvel_password_hash_queue_limit"], 0);
}

}  // namespace
