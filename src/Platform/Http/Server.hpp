// The HTTP/1.x server: one event loop per thread (Platform/Loop), each
// connection on one loop for its whole life. The acceptor hands each new
// connection to the next loop in turn; there the connection is read, its
// request handled by a coroutine, its reply written and the next request
// read, one after another. Handlers keep a synchronous shape: where they
// wait (the database, a password hash) their coroutine suspends and the loop
// serves other connections. An idle connection holds a watch on its socket,
// no coroutine and no stack.
//
// The server frames every reply itself: the status line with the standard
// reason phrase; a Date header unless the handler set one; Content-Type from
// the first 512 body bytes when the handler set none; Content-Length as the
// body's length for every status that allows a body (so an empty 200 says
// "Content-Length: 0"), none for 1xx, 204 and 304; no body for HEAD, whose
// reply keeps a Content-Length the handler set. The body's parts go out in
// the order they were written, file parts with sendfile(2). Line breaks in
// field values become spaces and fields with invalid names are dropped, so
// no handler can forge header fields.
// A handler that throws gets 500 "Internal Server Error" and one log line.
//
// A request reaches the handler whole: its header fields in arrival order
// (trailer fields after a chunked body are dropped), its body read to the end;
// "Expect: 100-continue" is answered before the body is read.
//
// Requests it cannot take are answered by the server itself, never reaching
// the handler, and the connection is closed: a malformed request line or
// header, a Transfer-Encoding other than "chunked", or a target with a bad
// escape get 400; a header block over 1 MiB gets 431; a body over
// MaxBodyBytes gets 413.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Error.hpp"
#include "Platform/Http/Request.hpp"

namespace Platform::Http {

struct ServerOptions {
  unsigned short Port = 8080;  // 0 picks a free port (see Server::Port)
  // Every IPv4 and IPv6 address on one socket; false listens on IPv4 only.
  bool DualStack = true;
  // One IPv4 or IPv6 address ("127.0.0.1", "::1") to listen on instead of
  // every address; DualStack then does not apply.
  std::string Address = "";
  std::size_t MaxBodyBytes = std::size_t{64} << 20;
  // How long the whole header of a request may take to arrive, and the
  // longest gap between the bytes of a body; how long a keep-alive
  // connection may wait for its next request, and a reply's writing may make
  // no progress. Zero: no limit.
  std::chrono::seconds ReadHeaderTimeout{30};
  std::chrono::seconds IdleTimeout{120};
  // How long a graceful stop waits for requests in progress.
  std::chrono::seconds ShutdownTimeout{30};
  // Event loops, each on a thread of its own; 0 picks DefaultThreads().
  std::size_t Threads = 0;
  // Connections open at once; those beyond are accepted and closed at once.
  std::size_t MaxConnections = 10000;
  // Bytes of request bodies held at once across all connections. A request
  // whose Content-Length would pass what is left gets 503 before its body is
  // read; a chunked body counts as it arrives.
  std::size_t BodyMemory = std::size_t{1} << 30;
  // Stop gracefully on SIGTERM or SIGINT while serving; a second signal stops
  // at once.
  bool HandleSignals = false;
  // Called once, on the first event loop, when a stop begins (by a signal,
  // Shutdown or a fatal accept failure), before connections are closed.
  std::function<void()> OnStopping = nullptr;
  // Called on each event loop, on its thread, as it starts serving.
  std::function<void()> OnLoopStart = nullptr;
  // Called on the connection's loop for every reply, as it is framed: with
  // the request's Route (empty when no router matched or the server refused
  // the request before any handler), the status, and the time from the
  // request's last byte to the reply being ready.
  std::function<void(std::string_view route, int status, std::chrono::nanoseconds took)> OnReply =
      nullptr;
};

// The loops a server runs by default on this machine.
std::size_t DefaultThreads();

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Closes the listening socket; waits for handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens now. The error reads like
  // "listen tcp :8080: bind: address already in use".
  Error Listen();
  // The bound port once listening (useful with Port = 0), else the option.
  unsigned short Port() const;

  // From any thread: client connections open now, those refused at once
  // for passing MaxConnections since the start, and whether a stop began.
  std::size_t OpenConnections() const;
  std::uint64_t RefusedConnections() const;
  bool Stopping() const;
  // Whether every loop is serving, its OnLoopStart done.
  bool Started() const;
  // Bytes of file bodies (ResponseWriter::WriteFile) sent since the start.
  std::uint64_t FileBytesSent() const;

  // Listens unless Listen did, then serves until stopped. Returns an empty
  // Error after a stop by Shutdown or a signal, and the error when accepting
  // fails for a reason that is not temporary. Call it once.
  Error Serve();

  // Graceful stop, from any thread, also before Serve: stop accepting, close
  // idle connections, let requests in progress finish and write their replies
  // for at most ShutdownTimeout, then close everything and return from Serve.
  void Shutdown();

  class Impl;  // the server's state, defined beside the asio code

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Platform::Http
