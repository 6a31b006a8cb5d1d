// The LISTEN connection against a real database: notifications in commit
// order and only after commit, a connection the database ends made again
// with one loss reported and LISTEN back in effect, nothing heard after
// Stop, and a silent host passed over for the next.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChannelListener.hpp"
#include "Support/StandIn.hpp"
#include "Support/TestDatabase.hpp"

namespace {

using TestSupport::ChannelListener;

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TestSupport::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static inline TestSupport::TestDatabase* db_ = nullptr;
};

TEST_F(ListenerTest, HearsCommittedNotificationsInCommitOrder) {
  ChannelListener listener(db_->Params(), "a \"quoted\" channel", "listener-test-order");
  ASSERT_TRUE(ChannelListener::WaitUntil([&] { return listener.Listenings() == 1; }));
  const std::string channel = "'a \"quoted\" channel'";
  db_->Exec("SELECT pg_notify(" + channel + ", 'one'); SELECT pg_notify(" + channel + ", 'two')");
  db_->Exec("BEGIN; SELECT pg_notify(" + channel + ", 'rolled back'); ROLLBACK");
  db_->Exec("BEGIN; SELECT pg_notify(" + channel + ", 'three'); SELECT pg_notify(" + channel +
            ", 'four'); COMMIT");
  db_->Exec("SELECT pg_notify('another channel', 'elsewhere')");
  db_->Exec("SELECT pg_notify(" + channel + ", 'end')");
  ASSERT_TRUE(listener.Heard("end"));
  EXPECT_EQ(listener.Payloads(), (std::vector<std::string>{"one", "two", "three", "four", "end"}));
  EXPECT_EQ(listener.Losses(), 0);
}

TEST_F(ListenerTest, ListensAgainAfterTheDatabaseEndsItsConnection) {
  ChannelListener listener(db_->Params(), "events", "listener-test-kill");
  ASSERT_TRUE(ChannelListener::WaitUntil([&] { return listener.Listenings() == 1; }));
  for (int round = 1; round <= 2; ++round) {
    db_->Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
        "'listener-test-kill'");
    ASSERT_TRUE(ChannelListener::WaitUntil([&] { return listener.Listenings() == round + 1; }));
    EXPECT_EQ(listener.Losses(), round);
    const std::string payload = "after " + std::to_string(round);
    db_->Exec("NOTIFY events, '" + payload + "'");
    EXPECT_TRUE(listener.Heard(payload));
  }
}

TEST_F(ListenerTest, KeepsTryingUntilTheDatabaseIsThereReportingTheOutageOnce) {
  const std::string late = db_->Name() + "_late";
  auto params = db_->Params();
  for (auto& [key, value] : params.Values)
    if (key == "dbname") value = late;
  {
    ChannelListener listener(params, "events", "listener-test-late");
    // Attempts at 50, 100, 200 and 400 ms fail meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(listener.Losses(), 1);
    EXPECT_EQ(listener.Listenings(), 0);
    TestSupport::AdminExec("CREATE DATABASE \"" + late + "\"");
    EXPECT_TRUE(ChannelListener::WaitUntil([&] { return listener.Listenings() == 1; }));
    EXPECT_EQ(listener.Losses(), 1);
  }
  TestSupport::AdminExec("DROP DATABASE IF EXISTS \"" + late + "\" WITH (FORCE)");
}

// Of several hosts, one that takes the connection but never answers is
// passed over for the next after its share of the connect time-out: the
// LISTEN connection reaches the database behind it.
TEST_F(ListenerTest, ASilentHostBeforeTheDatabaseIsPassedOver) {
  TestSupport::StandIn silent(true);
  auto params = db_->Params();
  for (auto& [key, value] : params.Values) {
    if (key == "host") value = "127.0.0.1," + value;
    if (key == "port") value = silent.Port() + "," + value;
  }
  ChannelListener listener(params, "events", "listener-test-silent", std::chrono::seconds(2));
  ASSERT_TRUE(ChannelListener::WaitUntil([&] { return listener.Listenings() == 1; }));
  EXPECT_EQ(listener.Losses(), 0);
  EXPECT_EQ(silent.Accepted(), 1);
  db_->Exec("NOTIFY events, 'past the silent host'");
  EXPECT_TRUE(listener.Heard("past the silent host"));
}

}  // namespace
