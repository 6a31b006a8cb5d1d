// The built binary's two logs never show a secret: the request log on
// standard error and the statement log of failed and slow statements on
// standard output. A scenario passes every secret the server handles through
// requests that succeed, requests that are refused and statements that
// fail, and a seeding run; then both logs are searched for each of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Api/Auth/SessionCookie.hpp"
#include "Platform/Uuid.hpp"
#include "Support/HttpClient.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"
#include "Support/Values.hpp"

namespace {

using namespace std::chrono_literals;
using TestSupport::FreshId;
using TestSupport::HttpClient;
using TestSupport::HttpResponse;

bool portOpen(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HttpClient(8080).Connected()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& token = "") {
  HttpClient client(8080);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.push_back(TestSupport::SessionCookieHeader(token));
  return client.Send(method, target, body, headers);
}

std::string sessionRowId(const std::string& token) {
  auto parsed = Platform::Uuid::Parse(token);
  return parsed ? Auth::SessionID(*parsed).String() : "<no uuid>";
}

// Each secret is unmistakable text of its own, so a hit names its origin.
std::string secret(const std::string& what) {
  return "Secret-" + what + "-" + FreshId().substr(0, 8);
}

TEST(Secrets, NeitherLogShowsAnySecretTheServerHandled) {
  TestSupport::TestDatabase db;
  std::vector<std::string> secrets;
  auto keep = [&](std::string s) {
    secrets.push_back(s);
    return s;
  };
  const std::string name = "secrets-user";
  const std::string password = keep(secret("password"));
  const std::string newPassword = keep(secret("new-password"));
  const std::string privateKey = keep(secret("private-key"));
  const std::string newPrivateKey = keep(secret("new-private-key"));
  const std::string symmetricKey = keep(secret("symmetric-key"));

  TestSupport::ServerProcess server({"quorvel"}, TestSupport::ServerEnvironment(db.Name()));
  ASSERT_TRUE(server.WaitForStderr("Listening on port :8080", 30s)) << server.Stderr();
  ASSERT_TRUE(portOpen(10s));

  auto signup = [&](const std::string& user, const std::string& pw, const std::string& priv,
                    const std::string& sym, const std::string& extra = "") {
    return send("POST", "/api/v1/signup",
                R"({"username": ")" + user + R"(", "password": ")" + pw +
                    R"(", "confirm_password": ")" + pw + R"(", "asymmetric_private_key": ")" +
                    priv + R"(", "asymmetric_public_key": "public", "symmetric_key": ")" + sym +
                    R"(")" + extra + "}");
  };
  ASSERT_EQ(signup(name, password, privateKey, symmetricKey).Status, 204);
  const std::string userId = db.Scalar("SELECT id FROM users WHERE username = 'secrets-user'");
  secrets.push_back(db.Scalar("SELECT password FROM users WHERE id = '" + userId + "'"));

  // Refused signups: a taken name, an id that is taken (the insert fails and
  // the statement log prints it), and a body cut short.
  EXPECT_EQ(signup(name, keep(secret("dup-name-pw")), keep(secret("dup-name-priv")),
                   keep(secret("dup-name-sym")))
                .Status,
            422);
  EXPECT_EQ(signup("other-name", keep(secret("dup-id-pw")), keep(secret("dup-id-priv")),
                   keep(secret("dup-id-sym")), R"(, "id": ")" + userId + R"(")")
                .Status,
            500);
  EXPECT_EQ(send("POST", "/api/v1/signup",
                 R"({"username": "x", "password": ")" + keep(secret("cut-signup-pw")))
                .Status,
            422);

  // Logins: wrong password, unknown name, a body cut short, then the right one.
  auto login = [&](const std::string& user, const std::string& pw) {
    return send("POST", "/api/v1/login",
                R"({"username": ")" + user + R"(", "password": ")" + pw + R"("})");
  };
  EXPECT_EQ(login(name, keep(secret("wrong-pw"))).Status, 401);
  EXPECT_EQ(login("nobody-" + FreshId(), keep(secret("nobody-pw"))).Status, 401);
  EXPECT_EQ(send("POST", "/api/v1/login",
                 R"({"username": ")" + name + R"(", "password": ")" + keep(secret("cut-login-pw")))
                .Status,
            401);
  auto session = login(name, password);
  ASSERT_EQ(session.Status, 200) << session.Body;
  const std::string token = keep(session.Header("Set-Cookie").substr(14, 36));
  secrets.push_back(sessionRowId(token));

  // Password changes: a wrong current password, then the change.
  auto change = [&](const std::string& from, const std::string& to, const std::string& key) {
    return send("POST", "/api/v1/auth/change_password",
                R"({"old_password": ")" + from + R"(", "new_password": ")" + to +
                    R"(", "new_password_confirm": ")" + to + R"(", "private_key": ")" + key +
                    R"("})",
                token);
  };
  EXPECT_EQ(change(keep(secret("wrong-old-pw")), keep(secret("unused-new-pw")),
                   keep(secret("unused-priv")))
                .Status,
            403);
  EXPECT_EQ(change(password, newPassword, newPrivateKey).Status, 204);
  secrets.push_back(db.Scalar("SELECT password FROM users WHERE id = '" + userId + "'"));
  EXPECT_EQ(login(name, newPassword).Status, 200);

  // Keys of friend requests, messages and conversation entries, each once
  // stored and once in a statement that fails on a foreign key.
  const std::string nobody = FreshId();
  auto friendRequest = [&](const std::string& owner, const std::string& key) {
    return send(
        "POST", "/api/v1/auth/friend_request",
        R"({"user_id": ")" + owner + R"(", "friend_id": "f", "symmetric_key": ")" + key + R"("})",
        token);
  };
  EXPECT_EQ(friendRequest(userId, keep(secret("friend-key"))).Status, 200);
  EXPECT_EQ(friendRequest(nobody, keep(secret("failed-friend-key"))).Status, 500);

  auto message = [&](const std::string& dataId, const std::string& namedData,
                     const std::string& dataKey, const std::string& copyKey) {
    return send("POST", "/api/v1/auth/message",
                R"([{"message_data": {"id": ")" + dataId +
                    R"(", "data": "d", "sender_id": "s", "symmetric_key": ")" + dataKey +
                    R"("}, "message": [{"message_data_id": ")" + namedData +
                    R"(", "association_key": "k", "symmetric_key": ")" + copyKey + R"("}]}])",
                token);
  };
  const std::string dataId = FreshId();
  EXPECT_EQ(message(dataId, dataId, keep(secret("data-key")), keep(secret("copy-key"))).Status,
            204);
  EXPECT_EQ(
      message(FreshId(), nobody, keep(secret("failed-data-key")), keep(secret("failed-copy-key")))
          .Status,
      500);

  auto conversation = [&](const std::string& member, const std::string& key) {
    return send("POST", "/api/v1/auth/conversations",
                R"({"name": "n", "users": [], "user_conversations": [{"user_id": ")" + member +
                    R"(", "conversation_detail_id": "c", "admin": "a", "symmetric_key": ")" + key +
                    R"("}]})",
                token);
  };
  EXPECT_EQ(conversation(userId, keep(secret("entry-key"))).Status, 204);
  EXPECT_EQ(conversation(nobody, keep(secret("failed-entry-key"))).Status, 500);

  // Cookies: a token that names no session, one that is no UUID, the real
  // one, and the logout that ends it.
  EXPECT_EQ(send("GET", "/api/v1/auth/check", "", keep(FreshId())).Status, 401);
  EXPECT_EQ(send("GET", "/api/v1/auth/check", "", keep(secret("not-a-uuid-token"))).Status, 401);
  EXPECT_EQ(send("GET", "/api/v1/logout", "", keep(secret("not-a-uuid-logout"))).Status, 200);
  EXPECT_EQ(send("GET", "/api/v1/auth/check", "", token).Status, 200);
  EXPECT_EQ(send("GET", "/api/v1/logout", "", token).Status, 200);
  EXPECT_EQ(send("GET", "/api/v1/auth/check", "", token).Status, 401);

  // The first account a seeding run makes, taken before it runs.
  ASSERT_EQ(signup("testUser", keep(secret("testuser-pw")), keep(secret("testuser-priv")),
                   keep(secret("testuser-sym")))
                .Status,
            204);

  TestSupport::ProcessResult served = server.Stop(SIGTERM);
  EXPECT_EQ(served.ExitStatus, 0) << served.Stderr;
  // The logs did record the scenario, failed statements included.
  EXPECT_NE(served.Stderr.find("POST /api/v1/login"), std::string::npos) << served.Stderr;
  EXPECT_NE(served.Stdout.find("INSERT INTO \"users\""), std::string::npos) << served.Stdout;
  EXPECT_NE(served.Stdout.find("fk_"), std::string::npos) << served.Stdout;

  // Seeding into the same database stops at its first account, whose name
  // the scenario took: its insert fails and the statement log prints it.
  const std::string seedPassword = keep(secret("seed-password"));
  TestSupport::ProcessResult seeded = TestSupport::RunBinary(
      {"-seed"}, TestSupport::ServerEnvironment(
                     db.Name(), {{"QUORVEL_SEED_PASSWORD", seedPassword},
                                 {"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", "PlaceHold"}}));
  EXPECT_EQ(seeded.ExitStatus, 2) << seeded.Stderr;
  EXPECT_NE(seeded.Stdout.find("INSERT INTO \"users\""), std::string::npos) << seeded.Stdout;

  secrets.push_back(db.Scalar("SELECT password FROM users WHERE username = 'testUser'"));
  ASSERT_GE(secrets.size(), 30u);
  const std::string logs[] = {served.Stderr, served.Stdout, seeded.Stderr, seeded.Stdout};
  for (const std::string& s : secrets) {
    ASSERT_FALSE(s.empty());
    for (const std::string& log : logs)
      EXPECT_EQ(log.find(s), std::string::npos) << s << " in\n" << log;
  }
}

}  // namespace
