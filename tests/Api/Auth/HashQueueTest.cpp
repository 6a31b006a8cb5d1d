// The bound on password hashes waiting at once, through the real routes:
// with the queue full, login and signup answer 503 at once and store
// nothing; once it drained, both are served again.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "Platform/Loop.hpp"
#include "Platform/Passwords.hpp"
#include "Support/TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::HttpResponse;
using TestSupport::TestServer;

// Hashes as coroutines of a loop on a thread of its own, so that every one
// of them is queued at once, then nothing more: from Queued() on, the
// queue only shrinks.
class HashBurst {
 public:
  HashBurst(std::size_t count, int cost)
      : thread_([this, count, cost] {
          boost::asio::io_context loop{1};
          auto busy = boost::asio::make_work_guard(loop);  // while hashes run elsewhere
          Platform::Loop::Running running(loop);
          std::size_t left = count;
          for (std::size_t i = 0; i < count; ++i) {
            Platform::Loop::Spawn(loop, [&, cost] {
              (void)Platform::HashPassword("burst", cost);
              if (--left == 0) busy.reset();
            });
          }
          // Starts after each hash has started and waits on the hashing
          // pool.
          Platform::Loop::Spawn(loop, [this] { queued_.set_value(); });
          loop.run();
          Platform::Loop::Close(loop);
        }) {}
  ~HashBurst() { thread_.join(); }

  bool Queued() { return queuedFuture_.wait_for(10s) == std::future_status::ready; }

 private:
  std::promise<void> queued_;
  std::future<void> queuedFuture_ = queued_.get_future();
  std::thread thread_;
};

std::string loginBody(const std::string& username, const std::string& password) {
  return "{\"username\": \"" + username + "\", \"password\": \"" + password + "\"}";
}

std::string signupBody(const std::string& username) {
  return "{\"username\": \"" + username +
         "\", \"password\": \"pw\", \"confirm_password\": \"pw\", \"asymmetric_private_key\": "
         "\"enc-private\", \"asymmetric_public_key\": \"public\", \"symmetric_key\": "
         "\"enc-symmetric\"}";
}

HttpResponse post(const TestServer& server, const std::string& target, const std::string& body) {
  TestSupport::HttpClient client(server.Port());
  return client.Send("POST", target, body);
}

TEST(HashQueue, LoginAndSignupAreRefusedWhileTheQueueIsFull) {
  // One waiting hash per core: the queue is full with as many as cores.
  TestServer server([](Config::Settings& s) { s.HashQueuePerCore = 1; });
  const std::size_t limit = std::max(1u, std::thread::hardware_concurrency());
  auto account = server.CreateAccount("alice", "secret");
  auto sessions = [&] {
    return server.Db().Scalar("SELECT count(*) FROM sessions WHERE user_id = '" + account.Id + "'");
  };
  auto users = [&](const std::string& name) {
    return server.Db().Scalar("SELECT count(*) FROM users WHERE username = '" + name + "'");
  };

  // One more hash than the queue holds, each about a quarter of a second:
  // the queue stays full until two of them are done.
  bool looked = false;
  for (int attempt = 0; attempt < 3 && !looked; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string before = sessions();
    const std::string newcomer = "bob" + std::to_string(attempt);
    HashBurst burst(limit + 1, 12);
    ASSERT_TRUE(burst.Queued());
    HttpResponse login = post(server, "/api/v1/login", loginBody("alice", "secret"));
    HttpResponse signup = post(server, "/api/v1/signup", signupBody(newcomer));
    // Still full: then it was full when both were handled. Otherwise this
    // machine was too slow to tell; try again.
    if (!Platform::HashingBusy()) continue;
    looked = true;
    for (const HttpResponse* reply : {&login, &signup}) {
      EXPECT_EQ(reply->Status, 503);
      EXPECT_EQ(reply->Header("Retry-After"), "1");
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->Body, "Service Unavailable\n");
      EXPECT_FALSE(reply->HasHeader("Set-Cookie"));
    }
    EXPECT_EQ(sessions(), before);
    EXPECT_EQ(users(newcomer), "0");
  }
  ASSERT_TRUE(looked) << "the queue never stayed full while two requests were answered";

  // The bursts are done: the same requests are served.
  EXPECT_FALSE(Platform::HashingBusy());
  HttpResponse login = post(server, "/api/v1/login", loginBody("alice", "secret"));
  EXPECT_EQ(login.Status, 200);
  EXPECT_TRUE(login.HasHeader("Set-Cookie"));
  HttpResponse signup = post(server, "/api/v1/signup", signupBody("carol"));
  EXPECT_EQ(signup.Status, 204);
  EXPECT_EQ(users("carol"), "1");
}

}  // namespace
