// Connections upgraded to WebSocket streams, as the server's loops hold
// them. Internal to the HTTP server; handlers see WebSocket.hpp.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "Platform/Http/Connection.hpp"
#include "Platform/Http/WebSocket.hpp"

namespace Platform::Http {

// What the server does to a stream, as to a connection. On its loop.
class WebSocketStream {
 public:
  virtual ~WebSocketStream() = default;
  // A graceful stop: the closing handshake with 1001.
  virtual void StopWhenIdle() = 0;
  // At once: the socket is closed and the stream ends.
  virtual void Close() = 0;
  // The loop's sweep: pings, missed pongs and closing deadlines.
  virtual void Expire(std::chrono::steady_clock::time_point now) = 0;
};

// Takes over the socket of a connection whose handler asked for the upgrade
// and answers its handshake (of HTTP version `version`); `early` holds the
// bytes read past the request. From here the stream holds the connection's
// place in core.Open, until it ends. On the connection's loop.
void StartWebSocketStream(Core& core, LoopState& loop, boost::asio::ip::tcp::socket socket,
                          std::string early, unsigned version,
                          std::shared_ptr<WebSocketUpgrade> upgrade);

}  // namespace Platform::Http
