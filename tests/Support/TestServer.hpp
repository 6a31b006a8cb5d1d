// The API served in-process on an ephemeral port over a database of its
// own, and a small HTTP client that talks to it over a real socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Config/Settings.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Router/Router.hpp"
#include "Support/TestDatabase.hpp"

namespace TestSupport {

struct HttpResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Header(const std::string& name) const;  // first value, "" when absent
  bool HasHeader(const std::string& name) const;
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

// One client connection; requests on it are sent one after another.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a request with Host, Content-Length (when there is a body or the
  // method is POST/PUT) and the given headers, and reads the reply.
  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends raw bytes and reads one reply (HEAD replies: `head` = true).
  HttpResponse SendRaw(const std::string& bytes, bool head = false);
  // Whether the server closed the connection.
  bool Closed();

 private:
  HttpResponse read(bool head);
  int fd_ = -1;
  std::string buffered_;
};

// Migrated database, attachment directory, routes and server.
class TestServer {
 public:
  // `adjust` changes the test settings before anything is served.
  explicit TestServer(const std::function<void(Config::Settings&)>& adjust = {});
  ~TestServer();
  unsigned short Port() const { return server_->Port(); }
  const TestDatabase& Db() const { return db_; }
  const std::string& AttachmentsDir() const { return attachments_; }

  // A user inserted directly (password hashed at the cheap cost 4) and a
  // session token for it.
  struct Account {
    std::string Id;
    std::string Username;
    std::string Password;
    std::string Token;  // the session_token cookie value
  };
  Account CreateAccount(const std::string& username, const std::string& password = "secret");
  // A new valid session of an existing user, with the given expiry offset.
  std::string CreateSession(const std::string& userId, long long expiresInSeconds = 3600);

 private:
  TestDatabase db_;
  std::string attachments_;
  std::unique_ptr<Platform::Router> router_;
  std::unique_ptr<Platform::Http::Server> server_;
  std::thread thread_;
};

// "session_token=<token>"
std::pair<std::string, std::string> SessionCookieHeader(const std::string& token);

}  // namespace TestSupport
