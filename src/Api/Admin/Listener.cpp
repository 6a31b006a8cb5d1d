/*
 * Runs the admin routes on a background thread; routes and bind are settled before it starts, so
 * their errors reach Start's caller, while a later serving error is only logged.
 */
#include "Api/Admin/Listener.hpp"

#include "Config/Constants.hpp"
#include "Platform/Log.hpp"

namespace Admin {

std::pair<std::unique_ptr<Listener>, Platform::Error> Listener::Start(Watched watched,
                                                                      const std::string& address,
                                                                      unsigned short port) {
  std::unique_ptr<Listener> listener(new Listener);
  InitAdminEndpoints(listener->router_, watched);
  if (auto err = listener->router_.Err()) return {nullptr, err};
  Platform::Http::ServerOptions options;
  options.Address = address;
  options.Port = port;
  options.Threads = 1;
  options.MaxBodyBytes = 1 << 16;
  options.BodyMemory = 1 << 20;
  options.ReadHeaderTimeout = Config::kAdminRequestTimeout;
  options.IdleTimeout = Config::kAdminRequestTimeout;
  options.MaxConnections = Config::kAdminMaxConnections;
  options.ShutdownTimeout = std::chrono::seconds(1);
  listener->server_ =
      std::make_unique<Platform::Http::Server>(options, listener->router_.AsHandler());
  if (auto err = listener->server_->Listen()) return {nullptr, err};
  // The thread keeps this raw pointer: moving the unique_ptr out to the caller leaves the object
  // where it is.
  Listener* self = listener.get();
  listener->thread_ = std::thread([self] {
    if (auto err = self->server_->Serve())
      Platform::Log::Print("operations listener: " + err.message());
  });
  return {std::move(listener), Platform::Error()};
}

Listener::~Listener() {
  // When Start fails there is no thread to stop, and after a route error server_ is still null.
  if (!thread_.joinable()) return;
  server_->Shutdown();
  thread_.join();
}

}  // namespace Admin
