// The built binary under a service manager's eyes: with NOTIFY_SOCKET naming
// a datagram socket of the test's own, "READY=1" comes once the database is
// migrated and port 8080 is bound, "STOPPING=1" when SIGTERM begins the
// stop, and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Support/HttpClient.hpp"
#include "Support/NotifyListener.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::NotifyListener;
using TestSupport::ServerEnvironment;
using TestSupport::ServerProcess;

TEST(ServiceNotify, ReadyAfterMigrationAndBindStoppingOnSigterm) {
  const std::string names[] = {
      (std::filesystem::temp_directory_path() /
       ("quorvel-notify-e2e-" + std::to_string(::getpid()) + ".sock"))
          .string(),
      "@quorvel-notify-e2e-" + std::to_string(::getpid()),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TestSupport::TestDatabase db;  // empty: the binary migrates it
    NotifyListener listener(name);
    ServerProcess server({}, ServerEnvironment(db.Name(), {{"NOTIFY_SOCKET", name}}));

    ASSERT_EQ(listener.Receive(30s), "READY=1") << server.Stderr();
    // At this instant, not some time later: the port takes connections and
    // the tables are there.
    EXPECT_TRUE(TestSupport::HttpClient(8080).Connected());
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM information_schema.tables WHERE table_name IN "
                        "('users', 'sessions', 'messages')"),
              "3");
    EXPECT_EQ(TestSupport::HttpClient(8080).Send("GET", "/api/v1/auth/check").Status, 401);
    EXPECT_EQ(listener.Receive(100ms), std::nullopt);

    auto result = server.Stop(SIGTERM);
    EXPECT_EQ(listener.Receive(5s), "STOPPING=1");
    EXPECT_EQ(result.ExitStatus, 0) << result.Stderr;
    EXPECT_EQ(listener.Receive(100ms), std::nullopt);
  }
}

}  // namespace
