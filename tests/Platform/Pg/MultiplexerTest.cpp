// Reads of many callers on shared pipelined connections, and the pool's read
// route, against a database of the test's own: every caller gets the answer
// of its own statement, errors stay with the statement that caused them, and
// lost or unreachable connections give errors rather than hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Pg/Multiplexer.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Support/TestDatabase.hpp"

namespace {

using Platform::Error;
using Platform::Pg::Executor;
using Platform::Pg::Format;
using Platform::Pg::Multiplexer;
using Platform::Pg::Params;
using Platform::Pg::Pool;
using Platform::Pg::Result;
using Platform::Pg::Text;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::unique_ptr<TestSupport::TestDatabase> db;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    db = std::make_unique<TestSupport::TestDatabase>();
    db->Exec(
        "CREATE TABLE words (n int PRIMARY KEY, word text NOT NULL);"
        "INSERT INTO words SELECT n, 'w' || n FROM generate_series(0, 99) n");
  }
  void TearDown() override { db.reset(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

// The test database's parameters with an application name, by which the
// tests find their own connections.
Platform::Pg::ConnectParams named(const std::string& application) {
  Platform::Pg::ConnectParams params = db->Params();
  params.Values.emplace_back("application_name", application);
  return params;
}

// Runs `work`, ending the run with a failure instead of hanging when it has
// not finished after two minutes.
void WithinTwoMinutes(const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::minutes(2)) == std::future_status::timeout) {
    std::fprintf(stderr, "the statements did not finish within two minutes\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  done.get();
}

// One statement of one caller, and what it must get back.
struct Call {
  std::string_view sql;
  Params params;
  Format format;
  bool integer;      // an int4 value, decoded with GetInt in binary format
  std::string want;  // the one value returned, or the error text when it fails
  bool fails = false;
};

// Caller t's i-th statement: a parameter of its own, a computed value or a
// row of the table, in either result format.
Call Good(int t, int i) {
  const int v = t * 1000 + i;
  const Format format = (t + i) % 2 == 0 ? Format::Binary : Format::Text;
  if (i % 2 == 0)
    return {"SELECT $1::int + 1", {Text(std::to_string(v))}, format, true, std::to_string(v + 1)};
  const int n = v % 100;
  return {"SELECT word FROM words WHERE n = $1::int",
          {Text(std::to_string(n))},
          format,
          false,
          "w" + std::to_string(n)};
}

// As Good, with a quarter of the statements failing as they execute; the
// same statement text also succeeds for other parameters.
Call WithDivisionsByZero(int t, int i) {
  const int v = t * 1000 + i;
  switch ((t + i) % 4) {
    case 0:
      return {"SELECT $1::int / $2::int",
              {Text(std::to_string(v)), Text("0")},
              Format::Binary,
              true,
              "ERROR: division by zero (SQLSTATE 22012)",
              true};
    case 1:
      return {"SELECT $1::int / $2::int",
              {Text(std::to_string(v)), Text("1")},
              Format::Text,
              true,
              std::to_string(v)};
    default: return Good(t, i);
  }
}

// As Good, with two thirds of the statements failing to prepare.
Call WithBadTexts(int t, int i) {
  switch ((t + i) % 3) {
    case 0:
      return {"SELEC $1::int",
              {Text("1")},
              Format::Binary,
              false,
              "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)",
              true};
    case 1:
      return {"SELECT n FROM nowhere WHERE n = $1::int",
              {Text("1")},
              Format::Text,
              false,
              "ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)",
              true};
    default: return Good(t, i);
  }
}

// Parameters and answers of a megabyte: a batch of them fills the
// connection's buffers both ways, so it goes out in parts while its answers
// come in.
Call WithLongTexts(int t, int i) {
  const int length = 1000000 + t * 1000 + i;
  const Format format = (t + i) % 2 == 0 ? Format::Binary : Format::Text;
  if (i % 2 == 0)
    return {"SELECT length($1::text)",
            {Text(std::string(length, 'x'))},
            format,
            true,
            std::to_string(length)};
  return {"SELECT repeat('y', $1::int)",
          {Text(std::to_string(length))},
          format,
          false,
          std::string(length, 'y')};
}

std::string Value(const Result& r, const Call& call) {
  if (r.Rows() != 1 || r.Columns() != 1)
    return std::to_string(r.Rows()) + " rows of " + std::to_string(r.Columns()) + " columns";
  if (r.IsNull(0, 0)) return "NULL";
  if (call.integer && call.format == Format::Binary) return std::to_string(r.GetInt(0, 0));
  return std::string(r.Bytes(0, 0));
}

// A value short enough to read in a failure message.
std::string Shown(const std::string& value) {
  if (value.size() <= 40) return value;
  return value.substr(0, 40) + "... (" + std::to_string(value.size()) + " bytes)";
}

// The outcomes that were not what the statement should give.
struct Wrong {
  int count = 0;
  std::vector<std::string> first;  // the first few, described
};

struct Load {
  int callers = 32;
  int calls = 20;  // per caller
  Call (*make)(int caller, int call) = Good;
  // A statement that should succeed may instead fail with a database error,
  // as when its connection is lost.
  bool lossTolerated = false;
  std::atomic<int>* completed = nullptr;  // counts the calls returned
};

// Runs the load's callers at once, each making its calls one after another,
// and checks every outcome.
Wrong RunLoad(Executor& executor, const Load& load) {
  Wrong wrong;
  std::mutex mutex;
  std::vector<std::thread> callers;
  for (int t = 0; t < load.callers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < load.calls; ++i) {
        const Call call = load.make(t, i);
        auto [result, err] =
            executor.Exec(call.sql, call.params, call.format, std::source_location::current());
        std::string problem;
        if (call.fails) {
          if (!err.Is(Error::Code::Database) || err.message() != call.want)
            problem = "wanted the error \"" + call.want + "\", got " +
                      (err ? "\"" + err.message() + "\"" : "a result");
        } else if (err) {
          if (!load.lossTolerated || !err.Is(Error::Code::Database) || err.message().empty())
            problem = "unexpected error \"" + err.message() + "\"";
        } else if (std::string got = Value(result, call); got != call.want) {
          problem = "wanted " + Shown(call.want) + ", got " + Shown(got);
        }
        if (load.completed != nullptr) load.completed->fetch_add(1);
        if (problem.empty()) continue;
        std::lock_guard lock(mutex);
        ++wrong.count;
        if (wrong.first.size() < 10)
          wrong.first.push_back("caller " + std::to_string(t) + " call " + std::to_string(i) +
                                " (" + std::string(call.sql) + "): " + problem);
      }
    });
  }
  for (auto& c : callers) c.join();
  return wrong;
}

void ExpectAllRight(const Wrong& wrong) {
  std::string described;
  for (const auto& w : wrong.first) described += "\n  " + w;
  EXPECT_EQ(wrong.count, 0) << "wrong outcomes, the first ones:" << described;
}

TEST(Multiplexer, EveryCallerGetsTheAnswerOfItsOwnStatement) {
  Multiplexer mux(db->Params(), 2);
  WithinTwoMinutes([&] { ExpectAllRight(RunLoad(mux, {.callers = 32, .calls = 200})); });
}

TEST(Multiplexer, BatchesLargerThanTheConnectionsBuffersArriveWhole) {
  Multiplexer mux(db->Params(), 2);
  WithinTwoMinutes(
      [&] { ExpectAllRight(RunLoad(mux, {.callers = 32, .calls = 10, .make = WithLongTexts})); });
}

TEST(Multiplexer, AnErrorStaysWithTheStatementThatCausedIt) {
  Multiplexer mux(db->Params(), 2);
  WithinTwoMinutes([&] {
    ExpectAllRight(RunLoad(mux, {.callers = 32, .calls = 200, .make = WithDivisionsByZero}));
  });
}

TEST(Multiplexer, AStatementThatDoesNotPrepareFailsAloneAndLeavesTheConnectionUsable) {
  Multiplexer mux(db->Params(), 1);
  WithinTwoMinutes([&] {
    ExpectAllRight(RunLoad(mux, {.callers = 1, .calls = 30, .make = WithBadTexts}));
    ExpectAllRight(RunLoad(mux, {.callers = 16, .calls = 50, .make = WithBadTexts}));
    // A text new to the connection still prepares; each good text was
    // prepared once, the bad ones never.
    auto [r, err] = mux.Exec("SELECT statement FROM pg_prepared_statements", {}, Format::Text);
    ASSERT_TRUE(err.ok()) << err.message();
    std::vector<std::string> prepared;
    for (int row = 0; row < r.Rows(); ++row) prepared.emplace_back(r.Bytes(row, 0));
    EXPECT_THAT(prepared, UnorderedElementsAre("SELECT $1::int + 1",
                                               "SELECT word FROM words WHERE n = $1::int",
                                               "SELECT statement FROM pg_prepared_statements"));
  });
}

TEST(Multiplexer, ReconnectsAfterItsConnectionsAreTerminated) {
  Multiplexer mux(named("mux_loss"), 2);
  const std::string ours =
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND application_name = 'mux_loss'";
  auto connections = [&] { return db->Scalar("SELECT count(*) " + ours); };
  // The number of connections ended, each waited for until its process is gone.
  auto terminate = [&] {
    return db->Scalar("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) " + ours);
  };
  WithinTwoMinutes([&] {
    // Enough callers at once keep the first connection busy, so the second
    // one opens too.
    for (int round = 0; round < 20 && connections() != "2"; ++round)
      ExpectAllRight(RunLoad(mux, {}));
    ASSERT_EQ(connections(), "2");

    // Lost while idle: noticed before anything is sent on them, so nothing
    // that runs next fails.
    EXPECT_EQ(terminate(), "2");
    ExpectAllRight(RunLoad(mux, {}));
    EXPECT_EQ(terminate(), "2");
    ExpectAllRight(RunLoad(mux, {.callers = 1, .calls = 5}));

    // Lost again and again while statements are in flight.
    std::atomic<int> completed{0};
    const Load busy{.callers = 32, .calls = 200, .lossTolerated = true, .completed = &completed};
    std::thread terminator([&] {
      for (int k = 1; k <= 3; ++k) {
        while (completed.load() < k * busy.callers * busy.calls / 4)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        terminate();
      }
    });
    ExpectAllRight(RunLoad(mux, busy));
    terminator.join();
    ExpectAllRight(RunLoad(mux, {.lossTolerated = true}));
    ExpectAllRight(RunLoad(mux, {}));
  });
}

TEST(Multiplexer, AnUnreachableDatabaseIsAnError) {
  struct Case {
    Platform::Pg::ConnectParams params;
    const char* mentions;  // in the error
  } cases[] = {
      {{{{"host", "127.0.0.1"},
         {"port", "1"},
         {"user", "postgres"},
         {"password", "none"},
         {"dbname", "quorvel"}}},
       "port 1"},
      {{{{"host", "/nonexistent"}, {"dbname", "quorvel"}}}, "/nonexistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mentions);
    auto [pool, openErr] = Pool::Open(c.params, 4, 2);
    EXPECT_EQ(pool, nullptr);
    EXPECT_TRUE(openErr.Is(Error::Code::Database)) << openErr.message();
    EXPECT_THAT(openErr.message(), HasSubstr(c.mentions));

    Multiplexer mux(c.params, 2);
    WithinTwoMinutes([&] {
      // Twice: a failed connection leaves nothing behind that would hang the
      // next statement.
      for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> callers;
        std::mutex mutex;
        std::vector<Error> errors;
        for (int t = 0; t < 8; ++t)
          callers.emplace_back([&] {
            auto [r, err] = mux.Exec("SELECT 1");
            std::lock_guard lock(mutex);
            errors.push_back(err);
          });
        for (auto& t : callers) t.join();
        for (const auto& err : errors) {
          EXPECT_TRUE(err.Is(Error::Code::Database)) << err.message();
          EXPECT_THAT(err.message(), HasSubstr(c.mentions));
        }
      }
    });
  }
}

// Connections the database ended while they sat in the pool are replaced
// when next leased, before a statement is lost on them.
TEST(Pool, ConnectionsLostWhileIdleAreReplacedUnseen) {
  auto [pool, err] = Pool::Open(named("pool_loss"), 4, 2);
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string ours =
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND application_name = 'pool_loss'";
  WithinTwoMinutes([&] {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      {
        // Four leases at once: every connection of the pool is open.
        std::vector<Platform::Pg::Lease> leases;
        for (int i = 0; i < 4; ++i) {
          auto [lease, leaseErr] = pool->Acquire();
          ASSERT_TRUE(leaseErr.ok()) << leaseErr.message();
          ASSERT_TRUE(lease->Exec("SELECT 1").second.ok());
          leases.push_back(std::move(lease));
        }
      }
      ASSERT_EQ(db->Scalar("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) " +
                           ours),
                "4");
      for (int i = 0; i < 8; ++i) {
        auto [lease, leaseErr] = pool->Acquire();
        ASSERT_TRUE(leaseErr.ok()) << leaseErr.message();
        auto [r, execErr] = lease->Exec("SELECT $1::int + 1", {Text(std::to_string(i))});
        ASSERT_TRUE(execErr.ok()) << execErr.message();
        EXPECT_EQ(r.GetInt(0, 0), i + 1);
      }
    }
  });
}

TEST(PoolReads, ConcurrentReadsGetTheAnswersOfTheirOwnStatements) {
  auto [pool, err] = Pool::Open(db->Params(), 4, 2);
  ASSERT_TRUE(err.ok()) << err.message();
  // One caller alone reads on a leased connection; many at once mostly share
  // the multiplexer's.
  WithinTwoMinutes([&] {
    for (int callers : {1, 32}) {
      SCOPED_TRACE(std::to_string(callers) + " callers");
      ExpectAllRight(
          RunLoad(pool->Reads(), {.callers = callers, .calls = 200, .make = WithDivisionsByZero}));
    }
  });
}

}  // namespace
