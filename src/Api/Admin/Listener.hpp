// The operations listener: the routes of AdminHandlers.hpp on an address of
// their own, served by one event loop on a thread of its own.
//
// Health checks must get through whatever else connects: a connection has
// kAdminRequestTimeout to send each request's header (from its connect, and
// again after each reply), and up to kAdminMaxConnections may be open, so a
// flood of idle sockets holds each place only briefly.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "Api/Admin/AdminHandlers.hpp"
#include "Platform/Error.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Router/Router.hpp"

namespace Admin {

class Listener {
 public:
  // Binds `address` (an IPv4 or IPv6 address) and `port` (0 picks a free
  // one) and serves until destroyed. The error reads as a bind failure of
  // the public port does ("listen tcp 127.0.0.1:9090: bind: address already
  // in use").
  [[nodiscard]] static std::pair<std::unique_ptr<Listener>, Platform::Error> Start(
      Watched watched, const std::string& address, unsigned short port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  unsigned short Port() const { return server_->Port(); }

 private:
  Listener() = default;

  Platform::Router router_;
  std::unique_ptr<Platform::Http::Server> server_;
  std::thread thread_;
};

}  // namespace Admin
