// The pipelined connections against a real database: coroutines of one loop
// sharing one connection, an error confined to its own segment, segments
// that commit whole, COMMIT inside a segment, a connection killed under
// load, the statement deadlines, several hosts of which some refuse or
// never answer, a commit its synchronous standby never confirmed, and
// commits that wait for the flush of the segment's last one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Loop.hpp"
#include "Platform/Pg/Pool.hpp"
#include "Platform/Pg/Stats.hpp"
#include "Platform/ThreadPool.hpp"
#include "Support/PrivateCluster.hpp"
#include "Support/StandIn.hpp"
#include "Support/TestDatabase.hpp"

namespace {

using namespace std::chrono_literals;
namespace Loop = Platform::Loop;
namespace Pg = Platform::Pg;
using Platform::Error;
using ::testing::HasSubstr;

// Fails a test that would otherwise hang.
constexpr auto kGuard = 30s;
// Tells this suite's connections apart in pg_stat_activity.
constexpr const char* kApplication = "quorvel-pipe-test";

// A loop of the test's own, run on the test's thread.
class TestLoop {
 public:
  // Work offloaded from the loop may still be finishing on its thread.
  ~TestLoop() { Loop::Close(context_); }

  // Runs each function as a coroutine on the loop, all at once, and returns
  // whether every one returned within `limit`.
  bool Together(std::vector<std::function<void()>> work,
                std::chrono::steady_clock::duration limit = kGuard) {
    Loop::Running running(context_);
    for (auto& w : work) {
      ++left_;
      Loop::Spawn(context_, [this, w = std::move(w)] {
        struct Ended {
          TestLoop* loop;
          ~Ended() {
            if (--loop->left_ == 0) loop->context_.stop();
          }
        } ended{this};
        w();
      });
    }
    context_.restart();
    context_.run_for(limit);
    return left_ == 0;
  }

 private:
  boost::asio::io_context context_{1};
  std::size_t left_ = 0;
};

// The first column of the first row as text, "" when there is none.
std::string first(const Pg::Result& r, int column = 0) {
  return r.Rows() > 0 ? std::string(r.Bytes(0, column)) : std::string();
}

class PipeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestSupport::TestDatabase();
    db_->Exec("CREATE TABLE items (id int PRIMARY KEY, owner int NOT NULL)");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { db_->Exec("TRUNCATE items"); }

  static std::unique_ptr<Pg::Pool> open(Pg::PoolOptions options) {
    auto params = db_->Params();
    params.Values.emplace_back("application_name", kApplication);
    auto [pool, err] = Pg::Pool::Open(params, options);
    EXPECT_FALSE(err) << err.message();
    return std::move(pool);
  }
  static int count(const std::string& condition) {
    return std::stoi(db_->Scalar("SELECT count(*) FROM items WHERE " + condition));
  }
  // Polls `sql`, a count, until it is not zero; false after ten seconds.
  static bool waitFor(const std::string& sql) {
    for (int i = 0; i < 200; ++i) {
      if (db_->Scalar(sql) != "0") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The backend serving `pool` on the calling coroutine's loop.
  static std::string backend(Pg::Pool& pool) {
    auto [r, err] = pool.Exec("SELECT pg_backend_pid()", {}, Pg::Format::Text);
    EXPECT_FALSE(err) << err.message();
    return first(r);
  }

  static inline TestSupport::TestDatabase* db_ = nullptr;
};

// Coroutines of one loop send their segments at once over its only
// connection; the one whose statement fails gets that error and no rows,
// every other gets exactly its own results.
TEST_F(PipeTest, AFailingSegmentLeavesTheOthersOnItsConnectionAlone) {
  // The middle statement of each segment takes the coroutine's number and a
  // value, and returns the number and a result of the value.
  struct Case {
    const char* what;
    const char* sql;
    const char* badSql;             // the failing coroutine's statement, when not `sql`
    std::function<int(int)> value;  // coroutine i's value
    int badValue;
    std::function<int(int)> expected;  // coroutine i's result
    const char* sqlstate;              // the failing coroutine's error
  };
  const Case cases[] = {
      {"division by zero", "SELECT $1::int, 100 / $2::int", nullptr, [](int i) { return i + 1; }, 0,
       [](int i) { return 100 / (i + 1); }, "22012"},
      {"duplicate key",
       "INSERT INTO items (id, owner) VALUES ($2::int, $1::int) RETURNING $1::int, id", nullptr,
       [](int i) { return 500 + i; }, 400, [](int i) { return 500 + i; }, "23505"},
      {"statement that does not prepare", "SELECT $1::int, $2::int * 3",
       "SELEC $1::int, $2::int * 3", [](int i) { return i; }, 1, [](int i) { return 3 * i; },
       "42601"},
  };
  constexpr int kCoroutines = 6;
  constexpr int kBad = 2;  // segments before and after it in the pipeline
  TestLoop loop;
  auto pool = open({.ConnectionsPerLoop = 1});
  ASSERT_TRUE(pool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_->Exec("TRUNCATE items; INSERT INTO items VALUES (400, 0)");
    std::vector<std::pair<std::vector<Pg::Result>, Error>> outcomes(kCoroutines);
    std::vector<std::function<void()>> work;
    for (int i = 0; i < kCoroutines; ++i) {
      work.push_back([&, i] {
        // Each segment writes a row of its own first: the failing one's
        // must be rolled back, the others' kept.
        const Pg::Params row{Pg::Text(std::to_string(100 + i)), Pg::Text(std::to_string(i))};
        const Pg::Params own{Pg::Text(std::to_string(i)),
                             Pg::Text(std::to_string(i == kBad ? c.badValue : c.value(i)))};
        const Pg::Params none;
        const std::string_view sql = i == kBad && c.badSql != nullptr ? c.badSql : c.sql;
        outcomes[i] = pool->Pipeline({{"INSERT INTO items (id, owner) VALUES ($1, $2)", &row},
                                      {sql, &own},
                                      {"SELECT pg_backend_pid()", &none}},
                                     Pg::Format::Text);
      });
    }
    ASSERT_TRUE(loop.Together(work));
    std::set<std::string> backends;
    for (int i = 0; i < kCoroutines; ++i) {
      SCOPED_TRACE("coroutine " + std::to_string(i));
      const auto& [results, err] = outcomes[i];
      ASSERT_EQ(results.size(), 3u);
      const std::string row = "id = " + std::to_string(100 + i);
      if (i == kBad) {
        ASSERT_TRUE(err);
        EXPECT_THAT(err.message(), HasSubstr("(SQLSTATE " + std::string(c.sqlstate) + ")"));
        EXPECT_EQ(results[2].Rows(), 0) << "the statement after the failure is skipped";
        EXPECT_EQ(count(row), 0);
        continue;
      }
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(results[1].Rows(), 1);
      EXPECT_EQ(first(results[1], 0), std::to_string(i));
      EXPECT_EQ(first(results[1], 1), std::to_string(c.expected(i)));
      EXPECT_EQ(count(row), 1);
      backends.insert(first(results[2]));
    }
    // The cases run one after another on this same connection, each after
    // a failed segment.
    EXPECT_EQ(backends.size(), 1u) << "all segments travelled on one connection";
    EXPECT_EQ(count("id = 400"), 1);
  }
}

// Reads of one loop turn travel together on the loop's read connection; a
// failing read (in the middle, first or last) costs none of the others
// their results.
TEST_F(PipeTest, AFailingReadCostsTheReadsBesideItNothing) {
  TestLoop loop;
  auto pool = open({.ConnectionsPerLoop = 1});
  ASSERT_TRUE(pool);
  constexpr int kReads = 6;
  for (int bad : {-1, 0, 2, kReads - 1}) {
    SCOPED_TRACE("failing read " + std::to_string(bad));
    std::vector<std::pair<Pg::Result, Error>> outcomes(kReads);
    std::vector<Pg::Params> params(kReads);
    std::vector<std::function<void()>> work;
    for (int i = 0; i < kReads; ++i) {
      params[i] = {Pg::Text(std::to_string(i)), Pg::Text(i == bad ? "0" : "1")};
      work.push_back([&, i] {
        outcomes[i] =
            pool->Exec("SELECT $1::int / $2::int", params[i], Pg::Format::Text, Pg::Access::Reads);
      });
    }
    ASSERT_TRUE(loop.Together(work));
    for (int i = 0; i < kReads; ++i) {
      const auto& [result, err] = outcomes[i];
      if (i == bad) {
        EXPECT_THAT(err.message(), HasSubstr("(SQLSTATE 22012)"));
        continue;
      }
      ASSERT_FALSE(err) << i << ": " << err.message();
      EXPECT_EQ(first(result), std::to_string(i));
    }
  }
}

// Segments of several statements from coroutines at once: each commits
// whole in a transaction of its own, and one failing at its last statement
// leaves none of its rows, whatever ran beside it.
TEST_F(PipeTest, ASegmentIsOneTransactionNeverInterleaved) {
  constexpr int kCoroutines = 8;
  constexpr int kRows = 5;
  TestLoop loop;
  auto pool = open({.ConnectionsPerLoop = 1});
  ASSERT_TRUE(pool);
  std::vector<Error> errors(kCoroutines);
  std::vector<std::function<void()>> work;
  for (int owner = 0; owner < kCoroutines; ++owner) {
    work.push_back([&, owner] {
      std::vector<Pg::Params> params;
      for (int n = 0; n < kRows; ++n)
        params.push_back(
            {Pg::Text(std::to_string(owner * 10 + n)), Pg::Text(std::to_string(owner))});
      // Odd owners end with their own first row again.
      if (owner % 2 == 1) params.push_back(params.front());
      std::vector<Pg::Statement> statements;
      for (const auto& p : params)
        statements.push_back({"INSERT INTO items (id, owner) VALUES ($1, $2)", &p});
      errors[owner] = pool->Pipeline(statements, Pg::Format::Text).second;
    });
  }
  ASSERT_TRUE(loop.Together(work));
  for (int owner = 0; owner < kCoroutines; ++owner) {
    SCOPED_TRACE("owner " + std::to_string(owner));
    const std::string rows = "owner = " + std::to_string(owner);
    if (owner % 2 == 1) {
      EXPECT_THAT(errors[owner].message(), HasSubstr("(SQLSTATE 23505)"));
      EXPECT_EQ(count(rows), 0);
    } else {
      EXPECT_FALSE(errors[owner]) << errors[owner].message();
      EXPECT_EQ(count(rows), kRows);
      EXPECT_EQ(db_->Scalar("SELECT count(DISTINCT xmin::text) FROM items WHERE " + rows), "1");
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT count(DISTINCT xmin::text) FROM items"),
            std::to_string(kCoroutines / 2))
      << "no two segments shared a transaction";
}

// kCommit splits a segment into transactions: those before a failure stay
// committed, the failing one is rolled back, and everything after it is
// skipped. None makes the database warn, and none leaves a transaction open
// on the connection for the next segment.
TEST_F(PipeTest, CommitInsideASegmentSeparatesItsTransactions) {
  struct Case {
    const char* what;
    std::vector<int> ids;  // the rows inserted in order; 0 is kCommit, -1 a duplicate
    std::set<int> kept;
  };
  const Case cases[] = {
      {"no failure", {1, 0, 2}, {1, 2}},
      {"failure after the commit", {1, 2, 0, 3, -1}, {1, 2}},
      {"failure before the commit", {1, -1, 0, 2}, {}},
      {"failure in the last of three", {1, 0, 2, 0, 3, 4, -1}, {1, 2}},
  };
  TestLoop loop;
  auto pool = open({.ConnectionsPerLoop = 1});
  ASSERT_TRUE(pool);
  const Pg::Params none;
  const auto warnings = Pg::GlobalStats().Warnings.Value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_->Exec("TRUNCATE items; INSERT INTO items VALUES (9, 0)");
    std::vector<Pg::Params> params;
    params.reserve(c.ids.size());
    std::vector<Pg::Statement> statements;
    for (int id : c.ids) {
      params.push_back({Pg::Text(std::to_string(id < 0 ? 9 : id)), Pg::Text("1")});
      if (id == 0)
        statements.push_back({Pg::kCommit, &none});
      else
        statements.push_back({"INSERT INTO items (id, owner) VALUES ($1, $2)", &params.back()});
    }
    std::pair<std::vector<Pg::Result>, Error> outcome;
    ASSERT_TRUE(loop.Together({[&] { outcome = pool->Pipeline(statements, Pg::Format::Text); }}));
    const auto& [results, err] = outcome;
    ASSERT_EQ(results.size(), c.ids.size());
    bool fails = std::find(c.ids.begin(), c.ids.end(), -1) != c.ids.end();
    EXPECT_EQ(static_cast<bool>(err), fails) << err.message();
    if (fails) {
      EXPECT_THAT(err.message(), HasSubstr("(SQLSTATE 23505)"));
    }
    std::set<int> kept;
    for (int id : c.ids)
      if (id > 0 && count("owner = 1 AND id = " + std::to_string(id)) == 1) kept.insert(id);
    EXPECT_EQ(kept, c.kept);
    // Whatever follows the failure is skipped, the inserts and the commits.
    auto failed = std::find(c.ids.begin(), c.ids.end(), -1);
    for (auto it = failed == c.ids.end() ? failed : failed + 1; it != c.ids.end(); ++it)
      EXPECT_EQ(results[it - c.ids.begin()].Affected(), 0);
    EXPECT_EQ(count("id = 9"), 1);
    // The next segment on the one connection runs in a transaction of its own.
    const Pg::Params next{Pg::Text("10"), Pg::Text("2")};
    ASSERT_TRUE(loop.Together({[&] {
      outcome = pool->Pipeline({{"INSERT INTO items (id, owner) VALUES ($1, $2)", &next}},
                               Pg::Format::Text);
    }}));
    EXPECT_FALSE(outcome.second) << outcome.second.message();
    EXPECT_EQ(count("id = 10"), 1);
  }
  EXPECT_EQ(Pg::GlobalStats().Warnings.Value(), warnings);
}

// The database ends the connection while segments wait on it: each of them
// fails, none hangs, the connection is made again without anyone asking,
// and the next segments succeed on it.
TEST_F(PipeTest, AKilledConnectionFailsWhatWaitsOnItAndComesBack) {
  constexpr int kPending = 8;
  TestLoop loop;
  auto pool = open({.ConnectionsPerLoop = 1});
  ASSERT_TRUE(pool);
  Platform::ThreadPool admin(1);
  const std::string check = backend(*pool);  // the thread's own loop, made by Open
  std::string killed;
  ASSERT_TRUE(loop.Together({[&] { killed = backend(*pool); }}));
  ASSERT_FALSE(killed.empty());
  ASSERT_NE(killed, check);

  std::vector<Error> errors(kPending);
  std::vector<std::function<void()>> work;
  for (int i = 0; i < kPending; ++i) {
    work.push_back([&, i] {
      if (i % 2 == 0) {
        errors[i] = pool->Exec("SELECT pg_sleep(2), $1::int", {Pg::Text(std::to_string(i))}).second;
        return;
      }
      const Pg::Params a{Pg::Text(std::to_string(i)), Pg::Text("1")};
      const Pg::Params b{Pg::Text(std::to_string(100 + i)), Pg::Text("1")};
      errors[i] = pool->Pipeline({{"INSERT INTO items (id, owner) VALUES ($1, $2)", &a},
                                  {"INSERT INTO items (id, owner) VALUES ($1, $2)", &b}})
                      .second;
    });
  }
  bool terminated = false;
  work.push_back([&] {
    Loop::Offload(admin, [&] {
      if (!waitFor("SELECT count(*) FROM pg_stat_activity WHERE pid = " + killed +
                   " AND wait_event = 'PgSleep'"))
        return;
      TestSupport::AdminExec("SELECT pg_terminate_backend(" + killed + ")");
      terminated = true;
    });
  });
  ASSERT_TRUE(loop.Together(work));
  ASSERT_TRUE(terminated);
  for (int i = 0; i < kPending; ++i) {
    EXPECT_TRUE(errors[i].Is(Platform::Pg::kDatabaseError)) << i << ": " << errors[i].message();
    EXPECT_FALSE(errors[i].message().empty()) << i;
  }
  EXPECT_EQ(count("true"), 0) << "the inserts waited behind the first sleep";

  // Made again in the background while nothing is asked of the pool.
  bool remade = false;
  ASSERT_TRUE(loop.Together({[&] {
    Loop::Offload(admin, [&] {
      remade =
          waitFor("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                  std::string(kApplication) + "' AND pid NOT IN (" + check + ", " + killed + ")");
    });
  }}));
  EXPECT_TRUE(remade);

  std::vector<std::string> later(kPending);
  work.clear();
  for (int i = 0; i < kPending; ++i) work.push_back([&, i] { later[i] = backend(*pool); });
  ASSERT_TRUE(loop.Together(work));
  for (const auto& pid : later) {
    EXPECT_FALSE(pid.empty());
    EXPECT_NE(pid, killed);
    EXPECT_EQ(pid, later.front());
  }
}

// A statement past the statement time-out is cancelled by the database:
// only its own segment fails, and the same connection goes on at once with
// the segment sent behind it.
TEST_F(PipeTest, TheDatabaseCancelsAStatementPastTheTimeout) {
  TestLoop loop;
  auto pool = open({.ConnectionsPerLoop = 1, .StatementTimeout = 1s});
  ASSERT_TRUE(pool);
  std::string before;
  ASSERT_TRUE(loop.Together({[&] { before = backend(*pool); }}));
  Error slow;
  std::string behind;
  ASSERT_TRUE(loop.Together(
      {[&] { slow = pool->Exec("SELECT pg_sleep(5)").second; }, [&] { behind = backend(*pool); }}));
  EXPECT_TRUE(slow.Is(Platform::Pg::kDatabaseError));
  EXPECT_EQ(slow.message(), "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)");
  EXPECT_EQ(behind, before);
  std::string after;
  ASSERT_TRUE(loop.Together({[&] { after = backend(*pool); }}));
  EXPECT_EQ(after, before);
}

// Results that do not come within the time-out and its margin fail their
// segment and every one behind it, and the connection is made again, with
// the time-out set once more.
TEST_F(PipeTest, AnswersOverdueBeyondTheTimeoutDropTheConnection) {
  TestLoop loop;
  auto pool = open({.ConnectionsPerLoop = 1, .StatementTimeout = 1s});
  ASSERT_TRUE(pool);
  std::string before;
  Error unset;
  ASSERT_TRUE(loop.Together({[&] {
    before = backend(*pool);
    // The database would cancel the sleep itself; without its time-out it
    // just does not answer.
    unset = pool->Exec("SET statement_timeout = 0").second;
  }}));
  ASSERT_FALSE(unset) << unset.message();
  Error stuck, queued;
  ASSERT_TRUE(loop.Together({[&] { stuck = pool->Exec("SELECT pg_sleep(60)").second; },
                             [&] { queued = pool->Exec("SELECT 1").second; }}));
  EXPECT_EQ(stuck.message(), "no answer from the database within 1s");
  EXPECT_EQ(queued.message(), "no answer from the database within 1s");
  std::string after, timeout;
  ASSERT_TRUE(loop.Together({[&] {
    after = backend(*pool);
    timeout = first(pool->Exec("SHOW statement_timeout", {}, Pg::Format::Text).first);
  }}));
  EXPECT_NE(after, before);
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(timeout, "1s");
  TestSupport::AdminExec("SELECT pg_terminate_backend(" + before + ")");
}

// The database's parameters with `before` in front of its host, in libpq's
// list form (a port for each host).
Pg::ConnectParams withHostsBefore(const TestSupport::TestDatabase& db,
                                  const std::vector<std::string>& ports) {
  Pg::ConnectParams params = db.Params();
  for (auto& [key, value] : params.Values) {
    std::string list, portList;
    for (const auto& p : ports) {
      list += "127.0.0.1,";
      portList += p + ",";
    }
    if (key == "host") value = list + value;
    if (key == "port") value = portList + value;
  }
  params.Values.emplace_back("application_name", kApplication);
  params.Values.emplace_back("target_session_attrs", "read-write");
  return params;
}

// Of several hosts, one that refuses or never answers is passed over for
// the next: a silent one after its share of the connect time-out, and
// later connections start after it rather than waiting for it again.
TEST_F(PipeTest, AHostThatRefusesOrNeverAnswersIsPassedOver) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent host first" : "refusing host first");
    TestSupport::StandIn standIn(silent);
    auto [pool, err] = Pg::Pool::Open(withHostsBefore(*db_, {standIn.Port()}),
                                      {.ConnectionsPerLoop = 1, .ConnectTimeout = 2s});
    ASSERT_FALSE(err) << err.message();
    TestLoop loop;
    std::string first;
    ASSERT_TRUE(loop.Together({[&] { first = backend(*pool); }}));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(standIn.Accepted(), silent ? 2 : 0) << "each new connection tried the host once";

    TestSupport::AdminExec("SELECT pg_terminate_backend(" + first + ")");
    // The loss shows once the loop reads the connection again; the
    // statement that finds it fails, and a later one gets the new one.
    std::string again;
    for (int i = 0; i < 100 && (again.empty() || again == first); ++i) {
      ASSERT_TRUE(loop.Together({[&] {
        auto [r, e] = pool->Exec("SELECT pg_backend_pid()", {}, Pg::Format::Text);
        again = e ? std::string() : std::string(r.Bytes(0, 0));
      }}));
      if (again.empty() || again == first) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(again, first);
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(standIn.Accepted(), silent ? 2 : 0) << "a reconnection starts after the silent host";
  }
}

// Hosts that all stay silent share the connect time-out: every one is
// tried, and the connection fails with the time-out, not later.
TEST_F(PipeTest, SilentHostsShareTheConnectTimeout) {
  TestSupport::StandIn a(true), b(true);
  Pg::ConnectParams params{{{"host", "127.0.0.1,127.0.0.1"},
                            {"port", a.Port() + "," + b.Port()},
                            {"user", "postgres"},
                            {"dbname", "postgres"}}};
  auto start = std::chrono::steady_clock::now();
  auto [pool, err] = Pg::Pool::Open(params, {.ConnectionsPerLoop = 1, .ConnectTimeout = 2s});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(pool);
  EXPECT_EQ(err.message(), "timeout expired");
  EXPECT_EQ(a.Accepted(), 1);
  EXPECT_EQ(b.Accepted(), 1);
  EXPECT_LT(took, kGuard);
}

// A commit whose wait for its synchronous standby is cancelled stands on
// the primary alone, and the database still reports it as done (with a
// warning): a failover may lose it, so its segment fails. The standby named
// never comes; every wait is cancelled as soon as it shows.
TEST(PipeSyncCommit, ACommitItsStandbyNeverConfirmedFails) {
  TestSupport::PrivateCluster cluster("synchronous_standby_names = 'standby_that_never_comes'");
  // The test's own writes do not wait for the standby.
  const std::string local = "SET synchronous_commit = local; ";
  cluster.Scalar(local + "CREATE TABLE items (id int PRIMARY KEY)");
  auto [pool, err] = Pg::Pool::Open({{{"host", cluster.SocketDir()},
                                      {"port", "5432"},
                                      {"user", "postgres"},
                                      {"dbname", "postgres"},
                                      {"application_name", kApplication}}},
                                    {.ConnectionsPerLoop = 2});
  ASSERT_FALSE(err) << err.message();
  const Pg::Params one{Pg::Text("1")}, two{Pg::Text("2")}, three{Pg::Text("3")};
  const std::string insert = "INSERT INTO items (id) VALUES ($1)";
  struct Case {
    const char* what;
    std::vector<Pg::Statement> statements;
    std::vector<std::string> stored;  // ids on the primary afterwards
  } cases[] = {
      {"one statement", {{insert, &one}}, {"1"}},
      {"two statements, one transaction", {{insert, &two}, {insert, &three}}, {"2", "3"}},
  };
  Platform::ThreadPool admin(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster.Scalar(local + "TRUNCATE items");
    TestLoop loop;
    Error failure;
    std::atomic<bool> done{false};
    int cancelled = 0;
    ASSERT_TRUE(loop.Together({[&] {
                                 failure = pool->Pipeline(c.statements).second;
                                 done = true;
                               },
                               [&] {
                                 Loop::Offload(admin, [&] {
                                   for (int i = 0; i < 400 && !done; ++i) {
                                     cancelled += std::stoi(cluster.Scalar(
                                         "SELECT count(pg_cancel_backend(pid)) FROM "
                                         "pg_stat_activity WHERE wait_event = 'SyncRep'"));
                                     std::this_thread::sleep_for(25ms);
                                   }
                                 });
                               }}));
    EXPECT_GE(cancelled, 1);
    EXPECT_TRUE(failure.Is(Pg::kDatabaseError));
    EXPECT_THAT(failure.message(),
                HasSubstr("the commit was not confirmed by a synchronous standby: WARNING: "
                          "canceling wait for synchronous replication due to user request"));
    std::string stored;
    for (const auto& id : c.stored) stored += (stored.empty() ? "" : ",") + id;
    EXPECT_EQ(cluster.Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM items"), stored)
        << "the commit stands on the primary: only the standby's confirmation is missing";
  }
  // Nothing else is taken for that failure: a read waits for no standby.
  TestLoop loop;
  Error read;
  ASSERT_TRUE(loop.Together({[&] { read = pool->Exec("SELECT count(*) FROM items").second; }}));
  EXPECT_FALSE(read) << read.message();
}

// A commit that waits for the segment's last one is as durable as any once
// the segment returns: its rows survive a crash of the database right
// after, when the segment succeeded, when its last transaction wrote
// nothing, and when its last transaction failed. The database's log writer
// is slowed down, so that only the segment's own flushes write the log.
TEST(PipeDurabilityTest, CommitsFlushedByTheLastOneSurviveACrashOnceTheSegmentReturns) {
  TestSupport::PrivateCluster cluster("wal_writer_delay = 10s");
  cluster.Scalar("CREATE TABLE items (id int PRIMARY KEY)");
  const Pg::ConnectParams params{{{"host", cluster.SocketDir()},
                                  {"port", "5432"},
                                  {"user", "postgres"},
                                  {"dbname", "postgres"},
                                  {"application_name", kApplication}}};
  const std::string insert = "INSERT INTO items (id) VALUES ($1)";
  const Pg::Params p1{Pg::Text("1")}, p2{Pg::Text("2")}, p3{Pg::Text("3")}, p4{Pg::Text("4")}, none;
  const Pg::Statement commit{Pg::kCommitUnflushed, &none};
  struct Case {
    const char* what;
    std::vector<Pg::Statement> statements;
    const char* error;   // in the segment's error; none when empty
    const char* stored;  // ids after the crash
  } cases[] = {
      {"both transactions write", {{insert, &p1}, commit, {insert, &p2}}, "", "1,2"},
      {"the last transaction only reads",
       {{insert, &p3}, commit, {"SELECT 1", &none}},
       "",
       "1,2,3"},
      {"the last transaction fails",
       {{insert, &p4}, commit, {insert, &p4}},
       "(SQLSTATE 23505)",
       "1,2,3,4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto [pool, err] = Pg::Pool::Open(params, {.ConnectionsPerLoop = 2});
      ASSERT_FALSE(err) << err.message();
      TestLoop loop;
      Error outcome;
      ASSERT_TRUE(loop.Together({[&] { outcome = pool->Pipeline(c.statements).second; }}));
      if (*c.error == 0) {
        EXPECT_FALSE(outcome) << outcome.message();
      } else {
        EXPECT_THAT(outcome.message(), HasSubstr(c.error));
      }
    }
    cluster.StopImmediately();
    cluster.Start();
    EXPECT_EQ(cluster.Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM items"), c.stored);
  }
}

}  // namespace
