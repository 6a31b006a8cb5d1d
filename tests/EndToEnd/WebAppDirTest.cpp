// Where the binary finds the web client's files when no setting names them:
// beside itself in a build tree, and under share/ in the package's layout.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Support/HttpClient.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built binary copied to `bin`, the page written to `app`: the two
// layouts the default must find.
TEST(WebAppDir, TheDefaultFindsTheBuildTreeAndThePackageLayout) {
  TestSupport::TestDatabase db;
  const fs::path base = fs::temp_directory_path() / ("quorvel-appdir-" + std::to_string(getpid()));
  struct Case {
    std::string name;
    fs::path bin, app;
  } cases[] = {
      {"build tree", base / "build", base / "build" / "app"},
      {"package", base / "usr" / "bin", base / "usr" / "share" / "quorvel" / "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(c.bin);
    fs::create_directories(c.app);
    fs::create_directories(base / "files");
    fs::copy_file(QUORVEL_BINARY, c.bin / "quorvel");
    std::ofstream(c.app / "index.html") << "page of the " << c.name;
    {
      TestSupport::ServerProcess server(
          {"quorvel"},
          TestSupport::ServerEnvironment(
              db.Name(),
              {{"QUORVEL_APP_DIR", ""}, {"QUORVEL_ATTACHMENTS_DIR", (base / "files").string()}}),
          (c.bin / "quorvel").string());
      ASSERT_TRUE(server.WaitForStderr("Listening on port :8080", 30s)) << server.Stderr();
      TestSupport::HttpResponse r;
      for (int i = 0; i < 250 && r.Status == 0; ++i) {
        TestSupport::HttpClient client(8080);
        if (client.Connected()) r = client.Send("GET", "/app/");
        if (r.Status == 0) std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Body, "page of the " + c.name);
      EXPECT_EQ(server.Stop(SIGTERM).ExitStatus, 0);
    }
  }
  fs::remove_all(base);
}

}  // namespace
