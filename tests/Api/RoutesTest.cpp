// Dispatch, middleware and the session check as a client sees them, over a
// real socket.
#include <gtest/gtest.h>

#include <regex>

#include "Api/Routes.hpp"
#include "Support/ApiTest.hpp"
#include "Support/CaptureStderr.hpp"
#include "Support/TestServer.hpp"

namespace {

using TestSupport::HttpClient;
using TestSupport::SessionCookieHeader;

// Sends requests to a running server and compares status, body, headers and log lines with
// expected values. The dispatch and logging tests run their requests inside loggedBy, which turns
// what was written to stderr into a list of lines; the session tests build Cookie headers and look
// into the sessions table afterwards. One check calls the logging middleware directly, with a
// request the server itself would refuse. The tests share server_ and its database, so each
// creates accounts under names of its own.
class Routes : public TestSupport::ApiTest {};

// The log lines written while `f` ran, without their time stamps.
template <class F>
std::vector<std::string> loggedBy(F&& f) {
  // Has to be in place before f runs, or the first lines would escape it.
  TestSupport::CaptureStderr capture;
  f();
  std::vector<std::string> lines;
  std::string text = capture.Text();
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Without a final newline, end is npos and substr takes the rest: "a\nb" gives "a", then "b",
    // and pos jumps to the size to end the loop. Empty text gives an empty list.
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. A line without a
    // stamp fails here but is still kept, unchanged.
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    lines.push_back(std::regex_replace(line, stamp, ""));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST_F(Routes, DispatchWithoutMiddleware) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"POST", "/api/v1/auth/check", 405, ""},
      {"HEAD", "/api/v1/auth/check", 405, ""},
      {"OPTIONS", "/api/v1/auth/check", 405, ""},
      {"GET", "/api/v1//auth/check", 301, "/api/v1/auth/check"},
      {"GET", "/api/v1/./auth/check?a=1&b", 301, "/api/v1/auth/check?a=1&b"},
      {"GET", "/api/v1/auth/x/../check", 301, "/api/v1/auth/check"},
      {"GET", "/api/v1/auth/check/", 404, ""},
      {"GET", "/API/v1/auth/check", 404, ""},
      {"GET", "/api/v1/auth/messages/a%2Fb", 404, ""},
      {"GET", "/api/v1/auth/friend_request/", 404, ""},
      {"GET", "/files", 404, ""},
      {"GET", "/", 404, ""},
  };
  // The 301 cases show that the path is cleaned while the query is passed on untouched, as
  // "?a=1&b" is. HEAD is not answered by the GET route.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpClient client(server_->Port());
    TestSupport::HttpResponse r;
    auto lines = loggedBy([&] { r = client.Send(c.method, c.target); });
    // A request that matches the route is logged even without a session, so silence here means the
    // reply came before the logging middleware.
    EXPECT_TRUE(lines.empty()) << "nothing is logged for " << c.status;
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.Body, "404 page not found\n");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(r.Body, "");
      EXPECT_FALSE(r.HasHeader("Content-Type"));
    }
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
  }
}

TEST_F(Routes, LogsTheRawTargetAndDeclaredLength) {
  HttpClient client(server_->Port());
  auto lines = loggedBy([&] {
    client.Send("GET", "/api/v1/auth/check?q=%20a+b");
    // A chunked body declares no length, so -1 is logged although three bytes arrive.
    client.SendRaw(
        "GET /api/v1/auth/check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    client.Send("GET", "/api/v1/auth/check", "xyz");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GET /api/v1/auth/check?q=%20a+b, Content Length: 0",
                       "GET /api/v1/auth/check, Content Length: -1",
                       "GET /api/v1/auth/check, Content Length: 3",
                   }));
}

// The server refuses control bytes in a request line before any route sees
// it; a target that carries them all the same is logged on one line.
TEST_F(Routes, TheLogLineEscapesControlBytes) {
  HttpClient client(server_->Port());
  TestSupport::HttpResponse refused;
  auto none = loggedBy([&] {
    refused = client.SendRaw("GET /api/v1/auth/check?\x1b[2J HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  EXPECT_EQ(refused.Status, 400);
  EXPECT_TRUE(none.empty());

  // Built by hand to get past the request parser, then given to the middleware with a handler that
  // does nothing.
  Platform::Http::Request r;
  r.Method = "GET";
  // The text after the line break starts with a valid stamp, so a raw newline would pass the stamp
  // check in loggedBy and show up as a second entry.
  r.Target = "/api/v1/x\r\n2024/01/01 00:00:00 forged\t\x1b[2J\x7f";
  r.ContentLength = 2;
  Platform::Http::ResponseWriter w;
  auto lines = loggedBy([&] { Api::loggingMiddleware([](auto&, auto&) {})(w, r); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"(GET /api/v1/x\r\n2024/01/01 00:00:00 forged\t\x1b[2J\x7f, Content Length: 2)",
            }));
}

TEST_F(Routes, SessionCheck) {
  auto account = server_->CreateAccount("routes-user");
  std::string valid = "session_token=" + account.Token;
  std::string upper = account.Token;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The first session_token decides, within one header or across several: an unknown one ahead of
  // the valid one gives 401. The cookie name is case-sensitive, the token is not, and quotes
  // around the value are accepted.
  struct Case {
    std::vector<std::string> cookies;  // one Cookie header each
    int status;
  } cases[] = {
      {{}, 401},
      {{"other=1"}, 401},
      {{valid}, 200},
      {{"a=b; " + valid + "; c=d"}, 200},
      {{"session_token=" + upper}, 200},
      {{"session_token=\"" + account.Token + "\""}, 200},
      {{"Session_Token=" + account.Token}, 401},
      {{"session_token=not-a-uuid"}, 401},
      {{"session_token=" + std::string(36, '0')}, 401},
      {{"session_token=00000000-0000-4000-8000-000000000000; " + valid}, 401},
      {{"session_token=00000000-0000-4000-8000-000000000000", valid}, 401},
      {{"other=1", valid}, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& cookie : c.cookies) headers.emplace_back("Cookie", cookie);
    HttpClient client(server_->Port());
    auto r = client.Send("GET", "/api/v1/auth/check", "", headers);
    EXPECT_EQ(r.Status, c.status) << (c.cookies.empty() ? "" : c.cookies[0]);
    if (c.status == 200) {
      EXPECT_EQ(r.Body, "");
      EXPECT_EQ(r.Header("Content-Length"), "0");
    } else {
      EXPECT_EQ(r.Body, "Forbidden\n");
    }
  }
  EXPECT_EQ(server_->Db().Scalar("SELECT count(*) FROM sessions WHERE id::text = '" +
                                 account.Token + "'"),
            "0")
      << "the table holds a derived id, never the token";
}

TEST_F(Routes, ExpiredSessionIsDeletedThenUnknown) {
  auto account = server_->CreateAccount("expiring-user");
  std::string expired = server_->CreateSession(account.Id, -1);
  HttpClient client(server_->Port());
  auto first = client.Send("GET", "/api/v1/auth/check", "", {SessionCookieHeader(expired)});
  EXPECT_EQ(first.Status, 401);
  // Two sessions existed before the first request, the account's own and the expired one, so a
  // count of 1 means exactly one was deleted.
  EXPECT_EQ(
      server_->Db().Scalar("SELECT count(*) FROM sessions WHERE user_id = '" + account.Id + "'"),
      "1")
      << "only the expired session is gone";
  auto second = client.Send("GET", "/api/v1/auth/check", "", {SessionCookieHeader(expired)});
  EXPECT_EQ(second.Status, 401);
  EXPECT_EQ(
      client.Send("GET", "/api/v1/auth/check", "", {SessionCookieHeader(account.Token)}).Status,
      200);
}

}  // namespace
