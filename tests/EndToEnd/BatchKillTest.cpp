// SIGKILL in the middle of a 200-element message batch, round after round
// on one database: the binary starts again cleanly each time (migrating a
// database that holds data), and the database holds a complete prefix of
// each batch.
//
// The post handler stores a batch element by element, with no transaction
// around the batch, each element as one segment of two transactions:
// first the element's message_data row, COMMIT, then all its messages in
// one statement. So after a kill, for the batch's elements 0..199:
//   - elements 0..k-1 are stored, nothing after them;
//   - each of 0..k-2 has its message_data row and both its messages;
//   - element k-1 has its messages too, or none (torn between the two
//     transactions); never one of two;
//   - no messages without their message_data, no other rows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "EndToEnd/LoadSupport.hpp"
#include "Support/HttpClient.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"
#include "Support/Values.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::Quoted;

// Rounds of the normal run; QUORVEL_KILL_ROUNDS asks for more (the long run).
constexpr int kRounds = 20;
constexpr int kElements = 200;

int rounds() {
  const char* v = std::getenv("QUORVEL_KILL_ROUNDS");
  if (v == nullptr || *v == 0) return kRounds;
  const int n = std::atoi(v);
  return n > 0 && n <= 10000 ? n : kRounds;
}

TEST(BatchKill, EveryKillLeavesACompletePrefixOfTheBatch) {
  TestSupport::TestDatabase db;
  // Few connections: the shared database serves every test of the machine.
  const auto env = TestSupport::ServerEnvironment(
      db.Name(), {{"QUORVEL_THREADS", "2"}, {"QUORVEL_DB_CONNECTIONS", "2"}});
  std::string token;
  int storedData = 0, storedMessages = 0, torn = 0;

  const int total = rounds();
  for (int round = 0; round < total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestSupport::ServerProcess server({}, env);
    ASSERT_TRUE(EndToEnd::Serving(server)) << "starts again after a kill: " << server.Stderr();
    if (token.empty()) token = EndToEnd::InsertAccount(db, "kill-user");

    const std::string tag = "round" + std::to_string(round);
    const std::string keyA = TestSupport::FreshId(), keyB = TestSupport::FreshId();
    std::jthread sender([&] {
      TestSupport::HttpClient client(8080);
      client.SetTimeout(60s);
      client.Send("POST", "/api/v1/auth/message", EndToEnd::Batch(tag, kElements, keyA, keyB),
                  {TestSupport::SessionCookieHeader(token)});
    });
    // Killed at a point of the batch that moves from round to round.
    const int target = 1 + (round * 53) % (kElements - 10);
    const std::string progress =
        "SELECT count(*) FROM message_data WHERE data LIKE " + Quoted(tag + "-%");
    for (int i = 0; i < 3000 && std::stoi(db.Scalar(progress)) < target; ++i)
      std::this_thread::sleep_for(1ms);
    auto killed = server.Stop(SIGKILL);
    sender.join();
    EXPECT_EQ(killed.Signal, SIGKILL);

    // Element index -> its messages.
    std::map<int, int> elements;
    const std::string rows = db.Scalar(
        "SELECT coalesce(string_agg(substr(d.data, " + std::to_string(tag.size() + 2) +
        ") || ':' || (SELECT count(*) FROM messages m WHERE m.message_data_id = d.id), ','), '') "
        "FROM message_data d WHERE d.data LIKE " +
        Quoted(tag + "-%"));
    for (std::size_t pos = 0; pos < rows.size();) {
      auto end = rows.find(',', pos);
      if (end == std::string::npos) end = rows.size();
      const std::string item = rows.substr(pos, end - pos);
      elements[std::stoi(item)] = std::stoi(item.substr(item.find(':') + 1));
      pos = end + 1;
    }
    const int k = static_cast<int>(elements.size());
    EXPECT_GE(k, target);
    int messages = 0;
    for (const auto& [index, count] : elements) {
      EXPECT_LT(index, k) << "a prefix: nothing stored after a missing element";
      if (index < k - 1) {
        EXPECT_EQ(count, 2) << "element " << index << " is complete";
      } else {
        EXPECT_TRUE(count == 0 || count == 2) << "the last element is whole or torn: " << count;
        if (count == 0) ++torn;
      }
      messages += count;
    }
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM messages WHERE association_key IN (" + Quoted(keyA) +
                        ", " + Quoted(keyB) + ")"),
              std::to_string(messages));
    storedData += k;
    storedMessages += messages;
    std::cout << "round " << round << ": killed after " << k << " elements"
              << (k > 0 && elements[k - 1] == 0 ? " (last torn)" : "") << "\n";
  }

  // Nothing else anywhere.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM message_data"), std::to_string(storedData));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM messages"), std::to_string(storedMessages));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM attachments"), "0");
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM users"), "1");
  std::cout << total << " kills: " << storedData << " message data, " << storedMessages
            << " messages, " << torn << " torn\n";

  // And serves after the last one.
  TestSupport::ServerProcess server({}, env);
  ASSERT_TRUE(EndToEnd::Serving(server)) << server.Stderr();
  TestSupport::HttpClient client(8080);
  EXPECT_EQ(client.Send("GET", "/api/v1/auth/check", "", {TestSupport::SessionCookieHeader(token)})
                .Status,
            200);
  auto stopped = server.Stop(SIGTERM);
  EXPECT_EQ(stopped.ExitStatus, 0) << (stopped.TimedOut ? "timed out" : "signal ")
                                   << stopped.Signal << "\n" << stopped.Stderr;
}

}  // namespace
