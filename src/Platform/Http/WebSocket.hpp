// WebSocket streams (RFC 6455) on the HTTP server's connections, through
// Boost.Beast's websocket stream.
//
// A handler opens one with UpgradeToWebSocket: instead of a reply, its
// connection, once the handler returns, answers the handshake with 101 and
// becomes a stream on the same loop, with the bytes the request's reading had
// already taken past the request handed to it. From then on it is driven by
// callbacks on that loop and holds no coroutine and no thread: an idle stream
// costs its socket and its buffers.
//
// A stream still counts among the server's connections (MaxConnections and
// OpenConnections) until it is closed. A graceful stop closes it with 1001
// ("going away"); the server's sweep pings it every PingInterval and drops it
// after MissedPongs pings in a row that got no pong (only a pong carrying the
// last ping's random payload counts); a closing handshake that
// does not end within CloseTimeout ends with the socket closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Http/Request.hpp"

namespace Platform::Http {

// Close codes the server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

struct WebSocketOptions {
  // A longer message closes the stream with 1009.
  std::size_t MaxMessageBytes = std::size_t{64} << 10;
  // A client that does not read: more than MaxQueuedBytes of messages wait
  // behind the one being written, and no message has gone out for
  // StallTimeout. The stream is then closed with 1008. A client that reads
  // is never closed for its queue, however long it grows for a moment: the
  // owner bounds it (WebSocket::Queued, DropQueued).
  std::size_t MaxQueuedBytes = std::size_t{1} << 20;
  std::chrono::milliseconds StallTimeout{10000};
  std::chrono::milliseconds PingInterval{30000};
  int MissedPongs = 2;
  std::chrono::milliseconds CloseTimeout{5000};
};

// An open stream as its owner sees it. Only on the stream's loop, and only
// until the owner's OnClosed.
class WebSocket {
 public:
  // Queues a text message (shared: the same text may go to many streams);
  // after Close it is dropped.
  virtual void Send(std::shared_ptr<const std::string> text) = 0;
  // Bytes of the messages waiting behind the one being written.
  virtual std::size_t Queued() const = 0;
  // Drops the messages waiting behind the one being written.
  virtual void DropQueued() = 0;
  // Starts the closing handshake: what is queued is dropped, the message
  // being written is finished, then the close frame goes out.
  virtual void Close(std::uint16_t code, std::string_view reason) = 0;

 protected:
  ~WebSocket() = default;
};

// What the owner of a stream hears, each call on the stream's loop.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // The handshake's 101 is written; `ws` stays valid until OnClosed.
  virtual void OnOpen(WebSocket& ws) = 0;
  // One whole message; `binary` for a binary one.
  virtual void OnMessage(WebSocket& ws, std::string_view message, bool binary) = 0;
  // Exactly once, when the stream has ended (also when the handshake failed
  // and OnOpen never came).
  virtual void OnClosed() = 0;
};

// What the connection hands its socket to after the handler returned: the
// stream's owner, and the handshake to answer.
struct WebSocketUpgrade {
  std::shared_ptr<WebSocketHandler> Handler;
  WebSocketOptions Options;
  std::string Method;
  std::string Target;
  Headers Header;
};

// For a handler: when `r` is a WebSocket handshake (GET; "Upgrade:
// websocket"; "Connection: upgrade"; "Sec-WebSocket-Version: 13"; a
// Sec-WebSocket-Key of 16 bytes in base64), marks the reply as the upgrade
// to a stream served by `handler` and returns true. Otherwise writes the
// refusal and returns false: a request that asks for no WebSocket gets 426
// "Upgrade Required" with "Upgrade: websocket"; another version gets 426
// with "Sec-WebSocket-Version: 13"; a missing or bad key, or another method,
// gets 400 "Bad Request".
bool UpgradeToWebSocket(ResponseWriter& w, const Request& r,
                        std::shared_ptr<WebSocketHandler> handler, WebSocketOptions options = {});

}  // namespace Platform::Http
