// SIGTERM while requests are in progress: the built binary stops taking new
// connections at once, finishes every request it is handling (and stores
// what they write), and exits with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd/LoadSupport.hpp"
#include "Support/HttpClient.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"
#include "Support/Values.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::HttpClient;
using TestSupport::Quoted;

// How often `needle` occurs in `text`.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ShutdownUnderLoad, RequestsInProgressCompleteAndNewConnectionsAreRefused) {
  TestSupport::TestDatabase db;
  // Few connections: the shared database serves every test of the machine.
  TestSupport::ServerProcess server(
      {}, TestSupport::ServerEnvironment(
              db.Name(), {{"QUORVEL_THREADS", "2"}, {"QUORVEL_DB_CONNECTIONS", "3"}}));
  ASSERT_TRUE(EndToEnd::Serving(server)) << server.Stderr();
  const std::string token = EndToEnd::InsertAccount(db, "shutdown-user");
  const auto cookie = TestSupport::SessionCookieHeader(token);

  // In progress when the signal comes: signups (each a bcrypt hash of about
  // a second) and message batches of 200 elements (200 store operations).
  constexpr int kSignups = 3;
  constexpr int kBatches = 2;
  constexpr int kElements = 200;
  std::vector<int> statuses(kSignups + kBatches, 0);
  std::atomic<int> answered{0};
  std::vector<std::jthread> requests;  // joined on every path
  for (int i = 0; i < kSignups; ++i) {
    requests.emplace_back([&, i] {
      HttpClient client(8080);
      client.SetTimeout(60s);
      const std::string name = "shutdown-signup-" + std::to_string(i);
      statuses[i] = client
                        .Send("POST", "/api/v1/signup",
                              R"({"username": ")" + name +
                                  R"(", "password": "pw", "confirm_password": "pw",
                                  "asymmetric_private_key": "p", "asymmetric_public_key": "q",
                                  "symmetric_key": "s"})")
                        .Status;
      ++answered;
    });
  }
  const std::string keyA = TestSupport::FreshId(), keyB = TestSupport::FreshId();
  for (int i = 0; i < kBatches; ++i) {
    requests.emplace_back([&, i] {
      HttpClient client(8080);
      client.SetTimeout(60s);
      statuses[kSignups + i] =
          client
              .Send("POST", "/api/v1/auth/message",
                    EndToEnd::Batch("batch" + std::to_string(i), kElements, keyA, keyB), {cookie})
              .Status;
      ++answered;
    });
  }
  // Each request logs its line when its handling begins.
  bool allStarted = false;
  for (int i = 0; i < 500 && !allStarted; ++i) {
    const std::string log = server.Stderr();
    allStarted = occurrences(log, "POST /api/v1/signup") == kSignups &&
                 occurrences(log, "POST /api/v1/auth/message") == kBatches;
    if (!allStarted) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(allStarted) << server.Stderr();

  server.Signal(SIGTERM);
  bool refused = false;
  int answeredWhenRefused = -1;
  for (int i = 0; i < 100 && !refused; ++i) {
    if (!HttpClient(8080).Connected()) {
      refused = true;
      answeredWhenRefused = answered;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(refused) << "new connections are refused after SIGTERM";
  EXPECT_LT(answeredWhenRefused, kSignups + kBatches)
      << "refused while the requests in progress were still running";

  for (auto& t : requests) t.join();
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 204) << "request " << i;
  auto result = server.Wait(60s);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stderr;

  EXPECT_EQ(db.Scalar("SELECT count(*) FROM users WHERE username LIKE 'shutdown-signup-%'"),
            std::to_string(kSignups));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM message_data"), std::to_string(kBatches * kElements));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM messages WHERE association_key IN (" + Quoted(keyA) +
                      ", " + Quoted(keyB) + ")"),
            std::to_string(2 * kBatches * kElements));
}

}  // namespace
