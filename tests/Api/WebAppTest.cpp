// The web client's route "/app/" over a real socket: what it serves from
// its directory, the headers every reply carries, and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/HttpClient.hpp"
#include "Support/TestServer.hpp"

namespace {

namespace fs = std::filesystem;
using TestSupport::HttpClient;
using TestSupport::HttpResponse;

const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";
const std::string kYear = "public, max-age=31536000, immutable";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A directory shaped like the client's build, a secret beside it that no
// request may reach, and a link inside pointing at the secret.
class WebApp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ =
        new fs::path(fs::temp_directory_path() / ("quorvel-webapp-" + std::to_string(getpid())));
    fs::remove_all(*base_);
    write(*base_ / "secret.txt", "SECRET");
    makeApp();
    server_ = new TestSupport::TestServer(
        [](Config::Settings& s) { s.AppDir = (*base_ / "app").string(); });
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*base_);
    delete base_;
  }
  static void makeApp() {
    const fs::path app = *base_ / "app";
    write(app / "index.html", "<!doctype html><title>Quorvel</title>");
    write(app / "main-7H2K4QZX.js", "console.log(1)");
    write(app / "main-7H2K4QZX.css", "body{}");
    write(app / "plain.js", "plain");
    write(app / "sub" / "inner.txt", "inner");
    fs::create_symlink(*base_ / "secret.txt", app / "link.txt");
    fs::create_directory_symlink(*base_, app / "up");
  }
  static HttpResponse get(const std::string& target, const std::string& method = "GET",
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    HttpClient client(server_->Port());
    if (method == "HEAD")
      return client.SendRaw("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", true);
    return client.Send(method, target, "", headers);
  }
  static void expectSecurityHeaders(const HttpResponse& r) {
    EXPECT_EQ(r.Header("Content-Security-Policy"), kPolicy);
    EXPECT_EQ(r.HeaderValues("Content-Security-Policy").size(), 1u);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy"), "same-origin");
  }
  static inline fs::path* base_ = nullptr;
  static inline TestSupport::TestServer* server_ = nullptr;
};

TEST_F(WebApp, ServesTheBuiltFilesWithTheirCacheRules) {
  struct Case {
    std::string target;
    std::string body, type, cache;
  } cases[] = {
      {"/app/", "<!doctype html><title>Quorvel</title>", "text/html; charset=utf-8", "no-cache"},
      {"/app/?from=login", "<!doctype html><title>Quorvel</title>", "text/html; charset=utf-8",
       "no-cache"},
      {"/app/main-7H2K4QZX.js", "console.log(1)", "text/javascript; charset=utf-8", kYear},
      {"/app/main-7H2K4QZX.css", "body{}", "text/css; charset=utf-8", kYear},
      // Names without the build's hash may change in place.
      {"/app/plain.js", "plain", "text/javascript; charset=utf-8", "no-cache"},
      {"/app/sub/inner.txt", "inner", "text/plain; charset=utf-8", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Cache-Control"), c.cache);
    expectSecurityHeaders(r);
  }
}

TEST_F(WebApp, RedirectsToTheDirectoryAndItsPage) {
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/app", "/app/"},
      {"POST", "/app", "/app/"},
      {"GET", "/app?x=1", "/app/?x=1"},
      {"GET", "/app/index.html", "./"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = get(c.target, c.method);
    EXPECT_EQ(r.Status, 301);
    EXPECT_EQ(r.Header("Location"), c.location);
    expectSecurityHeaders(r);
  }
}

// Nothing outside the directory is ever served, and nothing that is not a
// file inside it: every such path ends in a 404, at once or after the
// router's cleaning of "..".
TEST_F(WebApp, UnknownPathsAndPathsLeavingTheDirectoryAnswer404) {
  const std::string unknown[] = {
      "/app/nothing.js",
      "/app/main-AAAAAAAA.js",  // a hashed name that is not there: never cached
      "/app/sub",
      "/app/sub/",
      "/app/link.txt",       // a symbolic link to the secret
      "/app/up/secret.txt",  // through a linked directory
      "/app/%00",
      "/app/sub/inner.txt%00.js",
  };
  for (const auto& target : unknown) {
    SCOPED_TRACE(target);
    HttpResponse r = get(target);
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, "404 page not found\n");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    expectSecurityHeaders(r);
  }
  const std::string leaving[] = {
      "/app/../secret.txt",
      "/app/%2e%2e/secret.txt",
      "/app/..%2fsecret.txt",
      "/app/sub/../../secret.txt",
  };
  for (const auto& target : leaving) {
    SCOPED_TRACE(target);
    HttpResponse r = get(target);
    ASSERT_EQ(r.Status, 301);
    const std::string cleaned = r.Header("Location");
    EXPECT_EQ(cleaned.rfind("/app/", 0), std::string::npos) << cleaned;
    HttpResponse followed = get(cleaned);
    EXPECT_EQ(followed.Status, 404);
    EXPECT_EQ(followed.Body.find("SECRET"), std::string::npos);
  }
}

TEST_F(WebApp, AnswersOnlyGetAndHeadWithConditionalRequests) {
  HttpResponse head = get("/app/", "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Header("Content-Length"), "37");
  expectSecurityHeaders(head);

  HttpResponse first = get("/app/");
  ASSERT_FALSE(first.Header("Last-Modified").empty());
  HttpResponse again = get("/app/", "GET", {{"If-Modified-Since", first.Header("Last-Modified")}});
  EXPECT_EQ(again.Status, 304);
  EXPECT_EQ(again.Header("Cache-Control"), "no-cache");

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(get("/app/", method).Status, 405);
  }
}

// The directory may be missing (a server built without the client): the
// route answers 404 and the rest of the server is unaffected.
TEST_F(WebApp, AMissingDirectoryAnswers404) {
  fs::remove_all(*base_ / "app");
  HttpResponse r = get("/app/");
  makeApp();
  EXPECT_EQ(r.Status, 404);
  expectSecurityHeaders(r);
  EXPECT_EQ(get("/app/").Status, 200);
}

}  // namespace
