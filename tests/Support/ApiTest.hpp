// The base of the route tests: one server over a database of its own for a
// whole suite, and the requests and checks its tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Pg/Stats.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"

namespace TestSupport {

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  // No route's statements may make the database warn: it writes every
  // warning to its own log, so one per request grows that log with the load.
  void TearDown() override {
    const auto warnings = Platform::Pg::GlobalStats().Warnings.Value();
    EXPECT_EQ(warnings, warningsSeen_) << "the database sent a WARNING (see the log above)";
    warningsSeen_ = warnings;
  }

  // A name no other test of the program uses: "<stem>-<n>".
  static std::string uniqueName(const std::string& stem) {
    static int n = 0;
    return stem + "-" + std::to_string(++n);
  }
  // An account of the test's own, so tests share the database without
  // seeing each other's rows.
  static TestServer::Account newAccount(const std::string& stem) {
    return server_->CreateAccount(uniqueName(stem));
  }

  // One request on a connection of its own.
  static HttpResponse send(const std::string& method, const std::string& target,
                           const std::string& body = "",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    HttpClient client(server_->Port());
    return client.Send(method, target, body, headers);
  }
  // A request under /api/v1/auth with the session cookie of `token`.
  static HttpResponse authed(const std::string& token, const std::string& method,
                             const std::string& target, const std::string& body = "") {
    return send(method, "/api/v1/auth" + target, body, {SessionCookieHeader(token)});
  }

  static std::string scalar(const std::string& sql) { return server_->Db().Scalar(sql); }
  // How many files the attachment directory holds.
  static int fileCount() { return FileCount(server_->AttachmentsDir()); }

  // The API's plain-text error reply: the message and a newline.
  static void expectError(const HttpResponse& reply, int status, const std::string& message) {
    EXPECT_EQ(reply.Status, status);
    EXPECT_EQ(reply.Body, message + "\n");
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  }

  static inline std::unique_ptr<TestServer> server_;
  static inline std::uint64_t warningsSeen_ = 0;
};

}  // namespace TestSupport
