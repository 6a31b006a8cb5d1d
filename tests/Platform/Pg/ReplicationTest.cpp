// The replication stream against a real database and a publication of the
// test's own: committed transactions whole and in commit order, nothing
// rolled back or unpublished; a WAL sender the database ends is replaced,
// with one loss reported and a fresh slot, the old one gone; a database
// that comes late is waited for; a silent host is passed over; a primary
// that hangs loses the stream, made again once it answers; a surprise
// does not stop the stream; and no slot outlives Stop.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Pg/Replication.hpp"
#include "Support/PrivateCluster.hpp"
#include "Support/StandIn.hpp"
#include "Support/TestDatabase.hpp"

namespace {

namespace Pg = Platform::Pg;

bool waitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stream on a thread and loop of its own, writing each transaction as
// "note,note|" from the rows' "note" column.
class Recorder {
 public:
  Recorder(Pg::ConnectParams params, std::string application,
           std::chrono::seconds connectTimeout = std::chrono::seconds(10),
           Pg::Liveness liveness = {}) {
    Pg::ReplicationEvents events;
    events.Committed = [this](Pg::Transaction tx) {
      std::lock_guard lock(mutex_);
      std::string line;
      for (const auto& row : tx.Changes) {
        const auto* v = row.Value("note");
        line += (line.empty() ? "" : ",") + (v && *v ? **v : std::string("?"));
      }
      log_ += line + "|";
      ends_.push_back(tx.EndLsn);
    };
    events.Streaming = [this] { bump(streamings_); };
    events.Lost = [this](const std::string&) { bump(losses_); };
    events.Surprised = [this](const std::string& what) {
      std::lock_guard lock(mutex_);
      surprises_.push_back(what);
    };
    boost::asio::post(context_, [=, this] {
      stream_ = Pg::ReplicationStream::Start(context_, params, "test_pub", application, events,
                                             connectTimeout, liveness);
    });
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Recorder() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(context_, [this] { stream_->Stop(); });
    work_.reset();
    thread_.join();
  }

  std::string Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Pg::Lsn> Ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::vector<std::string> Surprises() {
    std::lock_guard lock(mutex_);
    return surprises_;
  }
  int Streamings() { return read(streamings_); }
  int Losses() { return read(losses_); }
  bool Saw(const std::string& tail) {
    return waitUntil([&] { return Log().ends_with(tail); });
  }

 private:
  void bump(int& n) {
    std::lock_guard lock(mutex_);
    ++n;
  }
  int read(const int& n) {
    std::lock_guard lock(mutex_);
    return n;
  }

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  std::shared_ptr<Pg::ReplicationStream> stream_;
  std::thread thread_;
  std::mutex mutex_;
  std::string log_;
  std::vector<Pg::Lsn> ends_;
  std::vector<std::string> surprises_;
  int streamings_ = 0, losses_ = 0;
};

const char* kSchema =
    "CREATE TABLE items (id serial PRIMARY KEY, note text); "
    "CREATE TABLE other (id serial PRIMARY KEY, note text); "
    "CREATE PUBLICATION test_pub FOR TABLE items WITH (publish = 'insert, update')";

class Replication : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestSupport::TestDatabase();
    db_->Exec(kSchema);
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static std::string slots() {
    return db_->Scalar("SELECT count(*) FROM pg_replication_slots WHERE database = current_database()");
  }
  static inline TestSupport::TestDatabase* db_ = nullptr;
};

TEST_F(Replication, HandsOverCommittedTransactionsWholeInCommitOrder) {
  Recorder r(db_->Params(), "replication-test-order");
  ASSERT_TRUE(waitUntil([&] { return r.Streamings() == 1; }));
  db_->Exec("INSERT INTO items (note) VALUES ('one')");
  db_->Exec("BEGIN; INSERT INTO items (note) VALUES ('two'), ('three'); "
            "INSERT INTO other (note) VALUES ('unpublished'); "
            "UPDATE items SET note = 'two again' WHERE note = 'two'; COMMIT");
  db_->Exec("BEGIN; INSERT INTO items (note) VALUES ('rolled back'); ROLLBACK");
  db_->Exec("INSERT INTO other (note) VALUES ('unpublished')");
  db_->Exec("DELETE FROM items WHERE note = 'one'");  // not published
  db_->Exec("INSERT INTO items (note) VALUES (repeat('x', 100000))");  // stored out of line
  db_->Exec("INSERT INTO items (note) VALUES ('end')");
  ASSERT_TRUE(r.Saw("|end|"));
  EXPECT_EQ(r.Log(), "one|two,three,two again|" + std::string(100000, 'x') + "|end|");
  auto ends = r.Ends();
  ASSERT_EQ(ends.size(), 4u);
  for (std::size_t i = 1; i < ends.size(); ++i) EXPECT_LT(ends[i - 1], ends[i]);
  EXPECT_EQ(r.Losses(), 0);
  EXPECT_TRUE(r.Surprises().empty());
}

TEST_F(Replication, StreamsAgainWithAFreshSlotAfterTheDatabaseEndsItsWalSender) {
  Recorder r(db_->Params(), "replication-test-kill");
  ASSERT_TRUE(waitUntil([&] { return r.Streamings() == 1; }));
  for (int round = 1; round <= 2; ++round) {
    const std::string before = db_->Scalar(
        "SELECT s.slot_name FROM pg_replication_slots s JOIN pg_stat_activity a ON a.pid = "
        "s.active_pid WHERE a.application_name = 'replication-test-kill'");
    ASSERT_FALSE(before.empty());
    db_->Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
        "'replication-test-kill'");
    ASSERT_TRUE(waitUntil([&] { return r.Streamings() == round + 1; }));
    EXPECT_EQ(r.Losses(), round);
    EXPECT_TRUE(waitUntil([&] { return slots() == "1"; }));
    EXPECT_EQ(db_->Scalar("SELECT count(*) FROM pg_replication_slots WHERE slot_name = '" +
                          before + "'"),
              "0");
    const std::string note = "after " + std::to_string(round);
    db_->Exec("INSERT INTO items (note) VALUES ('" + note + "')");
    EXPECT_TRUE(r.Saw(note + "|"));
  }
  r.Stop();
  EXPECT_TRUE(waitUntil([&] { return slots() == "0"; }));
}

TEST_F(Replication, ASurpriseIsReportedAndTheStreamGoesOn) {
  db_->Exec("ALTER PUBLICATION test_pub SET (publish = 'insert, update, delete, truncate')");
  Recorder r(db_->Params(), "replication-test-surprise");
  ASSERT_TRUE(waitUntil([&] { return r.Streamings() == 1; }));
  db_->Exec("INSERT INTO items (note) VALUES ('gone'); DELETE FROM items WHERE note = 'gone'");
  db_->Exec("TRUNCATE items");
  db_->Exec("INSERT INTO items (note) VALUES ('still')");
  EXPECT_TRUE(r.Saw("gone||still|")) << r.Log();  // the truncate's transaction holds no row
  EXPECT_EQ(r.Surprises(), (std::vector<std::string>{"a delete", "a truncate"}));
  EXPECT_EQ(r.Losses(), 0);
  db_->Exec("ALTER PUBLICATION test_pub SET (publish = 'insert, update')");
}

TEST_F(Replication, KeepsTryingUntilTheDatabaseIsThereReportingTheOutageOnce) {
  const std::string late = db_->Name() + "_late";
  auto params = db_->Params();
  for (auto& [key, value] : params.Values)
    if (key == "dbname") value = late;
  {
    Recorder r(params, "replication-test-late");
    // Attempts at 50, 100, 200 and 400 ms fail meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(r.Losses(), 1);
    EXPECT_EQ(r.Streamings(), 0);
    TestSupport::AdminExec("CREATE DATABASE \"" + late + "\"");
    EXPECT_TRUE(waitUntil([&] { return r.Streamings() == 1; }));
    EXPECT_EQ(r.Losses(), 1);
  }
  // Its slot goes a moment after the stream.
  EXPECT_TRUE(waitUntil([&] {
    try {
      TestSupport::AdminExec("DROP DATABASE IF EXISTS \"" + late + "\" WITH (FORCE)");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// Of several hosts, one that takes the connection but never answers is
// passed over for the next after its share of the connect time-out.
TEST_F(Replication, ASilentHostBeforeTheDatabaseIsPassedOver) {
  TestSupport::StandIn silent(true);
  auto params = db_->Params();
  for (auto& [key, value] : params.Values) {
    if (key == "host") value = "127.0.0.1," + value;
    if (key == "port") value = silent.Port() + "," + value;
  }
  Recorder r(params, "replication-test-silent", std::chrono::seconds(2));
  ASSERT_TRUE(waitUntil([&] { return r.Streamings() == 1; }));
  EXPECT_EQ(r.Losses(), 0);
  EXPECT_EQ(silent.Accepted(), 1);
  db_->Exec("INSERT INTO items (note) VALUES ('past the silent host')");
  EXPECT_TRUE(r.Saw("past the silent host|"));
}

// A primary frozen (SIGSTOP) keeps the stream's socket open and sends
// nothing: the stream asks it for a reply, counts as lost without one,
// and streams again from a fresh slot once the primary answers.
TEST(ReplicationHang, APrimaryThatHangsLosesTheStreamUntilItAnswers) {
  TestSupport::PrivateCluster cluster("wal_level = logical");
  cluster.Scalar(kSchema);
  Recorder r({{{"host", cluster.SocketDir()},
               {"port", "5432"},
               {"user", "postgres"},
               {"dbname", "postgres"}}},
             "replication-test-hang", std::chrono::seconds(10),
             {.AnswerTimeout = std::chrono::seconds(2), .PingInterval = std::chrono::seconds(1)});
  ASSERT_TRUE(waitUntil([&] { return r.Streamings() == 1; }));
  cluster.Freeze();
  const bool lost = waitUntil([&] { return r.Losses() == 1; });
  cluster.Thaw();
  ASSERT_TRUE(lost);
  ASSERT_TRUE(waitUntil([&] { return r.Streamings() == 2; }));
  cluster.Scalar("INSERT INTO items (note) VALUES ('after the thaw')");
  EXPECT_TRUE(r.Saw("after the thaw|"));
}

}  // namespace
