// The service manager notification: exact datagrams to a file-path or
// abstract socket, nothing without NOTIFY_SOCKET, and errors for what cannot
// be reached.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Platform/ServiceNotify.hpp"
#include "Support/NotifyListener.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::NotifyListener;

// The process id in the name keeps test processes that run at the same time from colliding on one
// socket file.
std::string scratchPath(const std::string& stem) {
  return (std::filesystem::temp_directory_path() /
          (stem + "-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

TEST(ServiceNotify, SendsTheStateAsOneDatagram) {
  for (const std::string& name :
       {scratchPath("quorvel-notify"), "@quorvel-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    // The listener must exist before the first send: with no socket at the path the send fails, as
    // the last case of the next test expects.
    NotifyListener listener(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ASSERT_TRUE(Platform::NotifyServiceManager("READY=1").ok());
    ASSERT_TRUE(Platform::NotifyServiceManager("STOPPING=1").ok());
    EXPECT_EQ(listener.Receive(2s), "READY=1");
    EXPECT_EQ(listener.Receive(2s), "STOPPING=1");
    EXPECT_EQ(listener.Receive(50ms), std::nullopt);
  }
  unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, WithoutAManagerOrWithAnUnusableSocket) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(Platform::NotifyServiceManager("READY=1").ok());
  // An empty variable counts as no manager at all, so the call succeeds.
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(Platform::NotifyServiceManager("READY=1").ok());

  // The first two values are refused as names: one starts with neither "/" nor "@", and the other,
  // at 201 characters, is longer than a Unix socket address can hold. The third is well formed but
  // nobody listens there, so its error carries the system's text.
  struct Case {
    std::string socket, message;
  } cases[] = {
      {"relative/path", "notify: unusable NOTIFY_SOCKET \"relative/path\""},
      {"/" + std::string(200, 'x'),
       "notify: unusable NOTIFY_SOCKET \"/" + std::string(200, 'x') + "\""},
      {scratchPath("quorvel-nobody"),
       "notify: send to " + scratchPath("quorvel-nobody") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    setenv("NOTIFY_SOCKET", c.socket.c_str(), 1);
    EXPECT_EQ(Platform::NotifyServiceManager("READY=1").message(), c.message);
  }
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
