// The API served in-process on an ephemeral port over a database of its
// own; tests talk to it with HttpClient over a real socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Api/Events/Hub.hpp"
#include "Config/Settings.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/Router/Router.hpp"
#include "Support/HttpClient.hpp"
#include "Support/TestDatabase.hpp"

namespace TestSupport {

// Migrated database, attachment directory, routes, the events hub and
// server.
class TestServer {
 public:
  // `adjust` changes the test settings before anything is served.
  explicit TestServer(const std::function<void(Config::Settings&)>& adjust = {},
                      Events::HubOptions events = {});
  ~TestServer();
  unsigned short Port() const { return server_->Port(); }
  Platform::Http::Server& Server() { return *server_; }
  // Every reply of the server, by route and status.
  const Platform::Metrics::RequestMetrics& Requests() const { return *requests_; }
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

  // Another instance of the service over the same database: a server with
  // routes and an events hub of its own, on an ephemeral port. Destroy it
  // before the TestServer.
  class Peer {
   public:
    explicit Peer(TestServer& of, Events::HubOptions events = {});
    ~Peer();
    unsigned short Port() const { return server_->Port(); }
    Events::Hub& Hub() { return *hub_; }

   private:
    std::unique_ptr<Events::Hub> hub_;
    std::unique_ptr<Platform::Router> router_;
    std::unique_ptr<Platform::Http::Server> server_;
    std::thread thread_;
  };

  Events::Hub& Hub() { return *hub_; }

 private:
  TestDatabase db_;
  std::string attachments_;
  std::unique_ptr<Events::Hub> hub_;
  std::unique_ptr<Platform::Router> router_;
  std::unique_ptr<Platform::Metrics::RequestMetrics> requests_;
  std::unique_ptr<Platform::Http::Server> server_;
  std::thread thread_;
};

}  // namespace TestSupport
