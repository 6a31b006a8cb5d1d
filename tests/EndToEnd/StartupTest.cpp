// Start-up as a user sees it: the command line, exit statuses and log lines
// of the built binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "Support/HttpClient.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::ProcessResult;
using TestSupport::RunBinary;
using TestSupport::ServerEnvironment;
using TestSupport::ServerProcess;

// Whether port 8080 accepts a connection within the timeout: the server
// logs "Listening on port :8080" just before it binds.
bool portOpen(std::chrono::milliseconds timeout) {
  // Each try opens a fresh connection, 20 ms after the last one failed. The steady clock keeps the
  // deadline right if the wall clock is set meanwhile. The time is checked before the first try,
  // so a timeout of zero returns false without connecting.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (TestSupport::HttpClient(8080).Connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Compared as the exact end of stderr, so nothing may be printed after it; the help line is
// indented by four spaces and a tab.
const std::string kUsage = "Usage of quorvel:\n  -seed\n    \tSeed database for development\n";

// The tests of this suite share one database, made before the first of them and deleted after the
// last. The first run of the binary migrates it and later runs find the tables in place, so a test
// that needs a broken or untouched schema must make a database of its own.
class Startup : public testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TestSupport::TestDatabase(); }
  static void TearDownTestSuite() { delete db_; }
  // The map comes by value, so the additions stay out of the caller's copy. emplace leaves a key
  // that is already there alone: a test that passes its own seed setting keeps it.
  static std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // No seed settings: seed mode then stops at once, which tells it apart
    // from serve mode without seeding anything.
    extra.emplace("QUORVEL_SEED_PASSWORD", "");
    extra.emplace("QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", "");
    return ServerEnvironment(db_->Name(), extra);
  }
  static TestSupport::TestDatabase* db_;
};
TestSupport::TestDatabase* Startup::db_ = nullptr;

// Serve keeps running until it is signalled; the other three end by themselves, which decides how
// a case is run below.
enum class Mode { Serve, Seed, Help, Error };

struct CommandLineCase {
  // Without the program name, which the test puts in front.
  std::vector<std::string> args;
  Mode mode;
  std::string message;  // the error line before the usage text
};

TEST_F(Startup, CommandLineTable) {
  // A boolean flag takes a value only after "=". In "-seed false" the flag is therefore set and
  // "false" is a plain argument. The first plain argument ends the flags, as do "-" and "--", so
  // "serve -seed" serves. Reading goes on after a flag that was accepted: "-seed -x" fails on -x
  // and does not seed.
  const CommandLineCase cases[] = {
      {{}, Mode::Serve, ""},
      {{"-seed"}, Mode::Seed, ""},
      {{"--seed"}, Mode::Seed, ""},
      {{"-seed=true"}, Mode::Seed, ""},
      {{"--seed=1"}, Mode::Seed, ""},
      {{"-seed=T"}, Mode::Seed, ""},
      {{"-seed", "false"}, Mode::Seed, ""},
      {{"-seed=false"}, Mode::Serve, ""},
      {{"-seed=0"}, Mode::Serve, ""},
      {{"--seed=False"}, Mode::Serve, ""},
      {{"serve", "-seed"}, Mode::Serve, ""},
      {{"--", "-seed"}, Mode::Serve, ""},
      {{"-", "-seed"}, Mode::Serve, ""},
      {{"-h"}, Mode::Help, ""},
      {{"-help"}, Mode::Help, ""},
      {{"--h"}, Mode::Help, ""},
      {{"--help"}, Mode::Help, ""},
      {{"-seed=yes"}, Mode::Error, "invalid boolean value \"yes\" for -seed: parse error\n"},
      {{"-port=1"}, Mode::Error, "flag provided but not defined: -port\n"},
      {{"---seed"}, Mode::Error, "bad flag syntax: ---seed\n"},
      {{"-=x"}, Mode::Error, "bad flag syntax: -=x\n"},
      {{"-seed", "-x"}, Mode::Error, "flag provided but not defined: -x\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"quorvel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A server that starts does not return, so it needs a process that can be signalled; RunBinary
    // below waits for the program to end.
    if (c.mode == Mode::Serve) {
      ServerProcess server(args, env());
      ASSERT_TRUE(server.WaitForStderr("Listening on port :8080", 30s)) << server.Stderr();
      ASSERT_TRUE(portOpen(10s));
      // Stopped inside the loop body, since the next serving case needs port 8080 again.
      ProcessResult r = server.Stop(SIGTERM);
      EXPECT_EQ(r.ExitStatus, 0) << "a graceful stop: " << r.Stderr;
      EXPECT_EQ(r.Stderr.find("Usage of"), std::string::npos);
      continue;
    }
    ProcessResult r = RunBinary(args, env());
    EXPECT_NE(r.Stderr.find("Running AutoMigrate...\n"), std::string::npos)
        << "the database is migrated before the command line is read";
    switch (c.mode) {
      case Mode::Help:
        EXPECT_EQ(r.ExitStatus, 0);
        EXPECT_TRUE(r.Stderr.ends_with(kUsage)) << r.Stderr;
        break;
      // The message must stand directly before the usage text, and the missing routes line shows
      // that the program ended before it began to serve.
      case Mode::Error:
        EXPECT_EQ(r.ExitStatus, 2);
        EXPECT_TRUE(r.Stderr.ends_with(c.message + kUsage)) << r.Stderr;
        EXPECT_EQ(r.Stderr.find("Initializing API routes"), std::string::npos);
        break;
      // The status is 2 as for a bad flag, so the panic text is what tells seed mode from a
      // command line error.
      case Mode::Seed:
        EXPECT_EQ(r.ExitStatus, 2);
        EXPECT_NE(r.Stderr.find("panic: "), std::string::npos) << r.Stderr;
        EXPECT_EQ(r.Stderr.find("Initializing API routes"), std::string::npos);
        break;
      // Not reached: serving cases left through the continue above.
      case Mode::Serve: break;
    }
  }
}

TEST_F(Startup, ServeLogsInOrderAndASecondInstanceCannotBind) {
  ServerProcess first({"quorvel"}, env());
  ASSERT_TRUE(first.WaitForStderr("Listening on port :8080", 30s)) << first.Stderr();
  // The first instance has to hold the port before the second starts, or the second could win it.
  ASSERT_TRUE(portOpen(10s));
  ProcessResult second = RunBinary({"quorvel"}, env());
  EXPECT_EQ(second.ExitStatus, 2);
  // A dot does not match a newline here, so each ".*" covers only the stamp at the head of one
  // line. The four log lines must therefore follow one another directly, and the panic line comes
  // right after them with no stamp.
  std::regex order(
      R"(Initializing database\.\.\.\n.*Running AutoMigrate\.\.\.\n.*Initializing API routes\.\.\.\n.*Listening on port :8080\npanic: listen tcp :8080: bind: address already in use\n)");
  EXPECT_TRUE(std::regex_search(second.Stderr, order)) << second.Stderr;
  EXPECT_EQ(first.Stop(SIGTERM).ExitStatus, 0);
}

// A loopback port free a moment ago.
unsigned short freePort() {
  // The port in the address stays zero, which lets the kernel choose a free one; getsockname then
  // reads back which. A failure at any step returns 0, and the caller checks for that.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TEST_F(Startup, TheOperationsListenerAnswersOnItsOwnAddress) {
  const unsigned short port = freePort();
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Three loops with two connections each make the six connections that the metrics must show at
  // the end.
  ServerProcess server({"quorvel"}, env({{"QUORVEL_ADMIN_ADDR", addr},
                                         {"QUORVEL_THREADS", "3"},
                                         {"QUORVEL_DB_CONNECTIONS", "2"}}));
  ASSERT_TRUE(server.WaitForStderr("Operations listener on " + addr, 30s)) << server.Stderr();
  ASSERT_TRUE(portOpen(10s));
  // Every loop opens its database connections as it starts, with no request
  // yet: readiness waits for them, then holds.
  int ready = 0;
  // Asks again every 20 ms until the answer is 200 or ten seconds have passed. The zero that ready
  // starts with makes sure of a first request.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       ready != 200 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    ready = TestSupport::HttpClient(port).Send("GET", "/readyz").Status;
  EXPECT_EQ(ready, 200);
  for (const char* target : {"/healthz", "/readyz", "/metrics"}) {
    SCOPED_TRACE(target);
    TestSupport::HttpClient client(port);
    EXPECT_EQ(client.Send("GET", target).Status, 200);
  }
  // Each of the three loops has both its connections up (and start-up's
  // own connection may be too).
  const auto page = TestSupport::HttpClient(port).Send("GET", "/metrics").Body;
  // The match points into the searched text, so the page is kept in a variable of its own. The
  // newline at the head of the pattern ties it to the start of a line.
  std::smatch up;
  ASSERT_TRUE(std::regex_search(page, up, std::regex("\nquorvel_db_connections\\{state=\"up\"\\} ([0-9]+)\n")))
      << page;
  EXPECT_GE(std::stoi(up[1]), 6);
  EXPECT_EQ(server.Stop(SIGTERM).ExitStatus, 0);
}

TEST_F(Startup, AClientLeavingMidDownloadDoesNotStopTheServer) {
  // Named after the test database, so runs with different databases do not share a directory.
  std::string dir = "/tmp/quorvel-e2e-" + db_->Name();
  std::filesystem::create_directories(dir);
  {
    // The stream lives in a block of its own, so the file is flushed and closed before the server
    // starts.
    std::ofstream big(dir + "/bigfile", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    // 64 chunks of 1 MiB are 67108864 bytes, far more than socket buffers usually hold, so the
    // server still has data to send when the client goes. Writing to a closed connection raises
    // SIGPIPE, which by default ends the process.
    for (int i = 0; i < 64; ++i) big << chunk;
  }
  ServerProcess server({"quorvel"}, env({{"QUORVEL_ATTACHMENTS_DIR", dir}}));
  ASSERT_TRUE(server.WaitForStderr("Listening on port :8080", 30s)) << server.Stderr();
  ASSERT_TRUE(portOpen(10s));
  for (int i = 0; i < 3; ++i) {
    TestSupport::HttpClient client(8080);
    client.SendRaw("GET /files/bigfile HTTP/1.1\r\nHost: x\r\n\r\n", true);
  }  // each client closes with most of the body unread
  // The 401 needs no session and shows that the same process still answers after three broken
  // downloads.
  TestSupport::HttpClient after(8080);
  EXPECT_EQ(after.Send("GET", "/api/v1/auth/check").Status, 401);
  EXPECT_EQ(server.Stop(SIGTERM).ExitStatus, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(Startup, LogLinesHaveTheLocalStampAndNoLevel) {
  // Help ends the program right after the migration, so just the two start-up lines come before
  // the usage text. The fixed time zone keeps the stamp independent of the machine.
  ProcessResult r = RunBinary({"quorvel", "-h"}, env({{"TZ", "UTC"}}));
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Initializing database\.\.\.|Running AutoMigrate\.\.\.)\n)");
  auto first = r.Stderr.substr(0, r.Stderr.find("Usage of"));
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < first.size();) {
    auto end = first.find('\n', pos);
    // Has to stop the test: with npos, end + 1 would wrap to 0 and the loop would begin again
    // without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(first.substr(pos, end - pos + 1), line)) << first;
    pos = end + 1;
    ++lines;
  }
  // The loop accepts empty output too, so the count is what proves that both lines were there.
  EXPECT_EQ(lines, 2u);
}

TEST_F(Startup, DatabaseFailureComesBeforeTheCommandLine) {
  // Even asking for help ends with the database failure.
  ProcessResult r = RunBinary({"quorvel", "-h"}, env({{"QUORVEL_DB_PASSWORD", "wrong-password"}}));
  // Status 1 stands for a failed start; a bad command line gives 2.
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stderr.find("Usage of"), std::string::npos);
  EXPECT_EQ(r.Stderr.find("Running AutoMigrate"), std::string::npos);
  EXPECT_NE(r.Stderr.find("password authentication failed"), std::string::npos) << r.Stderr;
  EXPECT_NE(r.Stdout.find("[error] \033[0mfailed to initialize database, got error "),
            std::string::npos)
      << r.Stdout;
  EXPECT_EQ(r.Stdout.find("wrong-password"), std::string::npos) << "the password is never logged";

  ProcessResult missing =
      RunBinary({"quorvel", "-h"}, env({{"QUORVEL_DB_NAME", "quorvel_no_such_db"}}));
  EXPECT_EQ(missing.ExitStatus, 1);
  EXPECT_NE(missing.Stderr.find("quorvel_no_such_db"), std::string::npos) << missing.Stderr;
}

TEST_F(Startup, MissingOrBadSettingsAreNamed) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string named;
  } cases[] = {
      {{{"QUORVEL_DB_HOST", ""}}, "QUORVEL_DB_HOST"},
      {{{"QUORVEL_DB_PASSWORD", ""}}, "QUORVEL_DB_PASSWORD"},
      {{{"QUORVEL_MAX_BODY_BYTES", "lots"}}, "QUORVEL_MAX_BODY_BYTES"},
      {{{"QUORVEL_IDLE_TIMEOUT", "-5"}}, "QUORVEL_IDLE_TIMEOUT"},
      {{{"QUORVEL_ADMIN_ADDR", "localhost:9090"}}, "QUORVEL_ADMIN_ADDR"},
  };
  for (const auto& c : cases) {
    // Each case replaces one setting of a working environment, so that setting alone can be the
    // cause. An empty value is refused like a malformed one, and all this happens before the
    // database is opened.
    ProcessResult r = RunBinary({"quorvel"}, env(c.env));
    EXPECT_EQ(r.ExitStatus, 1) << c.named;
    EXPECT_NE(r.Stderr.find(c.named), std::string::npos) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("Initializing database"), std::string::npos);
  }
}

// libpq echoes a connection URL it cannot read, password and all; the
// password never reaches libpq inside such a text, and a host that is none
// of the forms the setting takes ends start-up before any connection.
TEST_F(Startup, AnUnusableHostIsNamedAndThePasswordNeverLogged) {
  // Holds the database name, so finding it in the output can only mean that the password was
  // printed.
  const std::string password = "Secret-Pw-" + db_->Name();
  const std::string seventeen = "h1,h2,h3,h4,h5,h6,h7,h8,h9,h10,h11,h12,h13,h14,h15,h16,h17";
  // The braced list needs one element type, so the long string joins it as a C string; each entry
  // becomes a std::string in the loop variable.
  for (const std::string host :
       {"[]", "a b", "host/x", "[::1", "-db", "db,,other", "db,", "db,a b", "999.1.1.1",
        "relative/socket", "/tmp,/var/run", seventeen.c_str()}) {
    SCOPED_TRACE(host);
    ProcessResult r = RunBinary(
        {"quorvel", "-h"}, env({{"QUORVEL_DB_HOST", host}, {"QUORVEL_DB_PASSWORD", password}}));
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_NE(r.Stderr.find("setting QUORVEL_DB_HOST"), std::string::npos) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("Initializing database"), std::string::npos) << r.Stderr;
    EXPECT_EQ(r.Stdout.find(password), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.Stderr.find(password), std::string::npos) << r.Stderr;
  }
  // Forms that are taken reach the database; a refused login shows no
  // password either, whatever characters it holds.
  const std::string odd = "p@ss:w/rd?#[]% '\\" + db_->Name();
  for (const char* host : {"127.0.0.1", "localhost", "[::1],127.0.0.1"}) {
    SCOPED_TRACE(host);
    // The odd password holds characters that delimit the parts of a URL, besides a quote and a
    // backslash. The login must be refused by the database itself, which shows that the host was
    // accepted.
    ProcessResult r = RunBinary({"quorvel", "-h"},
                                env({{"QUORVEL_DB_HOST", host}, {"QUORVEL_DB_PASSWORD", odd}}));
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_NE(r.Stderr.find("password authentication failed"), std::string::npos) << r.Stderr;
    EXPECT_EQ(r.Stdout.find(odd), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.Stderr.find(odd), std::string::npos) << r.Stderr;

    // The same host with the environment's own password reaches the help text, so the failure
    // above came from the password and not from the host.
    ProcessResult ok = RunBinary({"quorvel", "-h"}, env({{"QUORVEL_DB_HOST", host}}));
    EXPECT_EQ(ok.ExitStatus, 0) << ok.Stderr;
  }
}

TEST_F(Startup, FailingMigrationStatementEndsWithStatusOne) {
  TestSupport::TestDatabase broken;
  // The users table already has a row, so a required column without a value for that row cannot be
  // put in place and PostgreSQL refuses the statement. The database is separate because the shared
  // one must stay usable.
  broken.Exec(
      "CREATE TABLE attachments (id uuid PRIMARY KEY, file_path text NOT NULL, mimetype text NOT "
      "NULL, extension text NOT NULL);"
      "CREATE TABLE users (id uuid PRIMARY KEY, password text);"
      "INSERT INTO users VALUES (gen_random_uuid(), 'x');");
  // env() would name the shared database, so the environment is built directly.
  ProcessResult r = RunBinary({"quorvel"}, ServerEnvironment(broken.Name()));
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_NE(r.Stderr.find("contains null values"), std::string::npos) << r.Stderr;
  EXPECT_EQ(broken.Scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = "
                          "'sessions'"),
            "0")
      << "migration stops at the first failing statement";
}

}  // namespace
