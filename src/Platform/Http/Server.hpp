// The HTTP/1.x server. Sockets are served asynchronously by a few I/O
// threads, each with an event loop of its own, so idle and slow connections
// cost no thread; each complete request runs its handler synchronously on a
// worker pool. The worker sends the reply as far as the socket takes it at
// once, and on a busy connection waits a moment for the next request and
// handles that too, which spares handing every request from a loop to a
// worker; the rest of a large reply, a slow client and an idle connection go
// back to the loop. Requests of one connection are handled one after
// another; requests of different connections run at the same time.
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
#include <functional>
#include <memory>

#include "Platform/Error.hpp"
#include "Platform/Http/Message.hpp"

namespace Platform::Http {

struct ServerOptions {
  unsigned short Port = 8080;  // 0 picks a free port (see Server::Port)
  // Every IPv4 and IPv6 address on one socket; false listens on IPv4 only.
  bool DualStack = true;
  std::size_t MaxBodyBytes = std::size_t{64} << 20;
  // How long the whole header of a request may take to arrive, and how long
  // a keep-alive connection may wait for its next request. Zero: no limit.
  std::chrono::seconds ReadHeaderTimeout{30};
  std::chrono::seconds IdleTimeout{120};
  // How long a graceful stop waits for requests in progress.
  std::chrono::seconds ShutdownTimeout{30};
  std::size_t IoThreads = 0;  // 0: one per core
  std::size_t Workers = 0;    // 0: eight per core, as handlers block on the database
  // Requests for which this answers true are served on the I/O thread that
  // read them rather than handed to a worker: for handlers that never wait
  // on anything but local files. Empty: every request goes to a worker.
  std::function<bool(const Request&)> Inline = {};
  // Stop gracefully on SIGTERM or SIGINT while serving; a second signal stops
  // at once.
  bool HandleSignals = false;
};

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

  // Listens unless Listen did, then serves until stopped. Returns an empty
  // Error after a stop by Shutdown or a signal, and the error when accepting
  // fails for a reason that is not temporary. Call it once.
  Error Serve();

  // Graceful stop, from any thread, also before Serve: stop accepting, close
  // idle connections, let requests in progress finish and write their replies
  // for at most ShutdownTimeout, then close everything and return from Serve.
  void Shutdown();

  class Impl;  // the server's state, defined beside the Beast code

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Platform::Http
