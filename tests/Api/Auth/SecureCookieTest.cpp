// QUORVEL_COOKIE_SECURE through the real login route: with it on, the
// session cookie carries "Secure" after its other attributes and still opens
// the session. (The login tests of AccountHandlersTest run with it off and
// see no "Secure".)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Support/TestServer.hpp"

namespace {

using ::testing::MatchesRegex;
using TestSupport::HttpClient;
using TestSupport::HttpResponse;
using TestSupport::TestServer;

class SecureCookie : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>([](Config::Settings& s) { s.CookieSecure = true; });
  }
  static void TearDownTestSuite() { server_.reset(); }
  static HttpResponse send(const std::string& method, const std::string& target,
                           const std::string& body = "",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    HttpClient client(server_->Port());
    return client.Send(method, target, body, headers);
  }
  static inline std::unique_ptr<TestServer> server_;
};

TEST_F(SecureCookie, LoginCookieIsSecureAndOpensTheSession) {
  const auto account = server_->CreateAccount("secure-cookie");
  auto reply = send(
      "POST", "/api/v1/login",
      "{\"username\": \"" + account.Username + "\", \"password\": \"" + account.Password + "\"}");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  auto cookies = reply.HeaderValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  ASSERT_THAT(cookies[0], MatchesRegex("session_token=[0-9a-f-]{36}; Expires=[A-Za-z]{3}, "
                                       "[0-9]{2} [A-Za-z]{3} [0-9]{4} [0-9:]{8} GMT; "
                                       "HttpOnly; SameSite=Lax; Secure"));
  const std::string token = cookies[0].substr(14, 36);
  const auto cookie = TestSupport::SessionCookieHeader(token);
  EXPECT_EQ(send("GET", "/api/v1/auth/check", "", {cookie}).Status, 200);

  // A failed login sets no cookie, secure or not.
  auto wrong = send("POST", "/api/v1/login",
                    "{\"username\": \"" + account.Username + "\", \"password\": \"wrong\"}");
  EXPECT_EQ(wrong.Status, 401);
  EXPECT_FALSE(wrong.HasHeader("Set-Cookie"));
}

}  // namespace
