// One client connection on its event loop, and the state the server's
// loops share. Internal to the HTTP server.
//
// A connection's life, all on its loop's thread:
//   idle: a watch for the first byte of the next request (no coroutine);
//   serving: a coroutine reads the request (header, then body), runs the
//     handler, writes the reply, and goes on with a request already
//     received, else ends and the connection is idle again;
//   lingering: after a reply that ends the connection, input is drained for
//     a moment so that the reply is not destroyed by a reset;
//   closed, or handed over to a WebSocket stream (WebSocketStream.hpp)
//     after a handler asked for the upgrade.
// Every wait has a deadline that the loop's sweep enforces by closing the
// connection, which makes the pending operation fail and the coroutine end.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "Platform/Http/Framing.hpp"
#include "Platform/Http/Parser.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Metrics.hpp"

namespace Platform::Http {

class Connection;
class WebSocketStream;

// "1.2.3.4:80" or "[::1]:80", an IPv4-mapped address as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// One event loop and the connections on it.
// The set outlives the context, whose destruction ends the connections
// still on it.
struct LoopState {
  std::unordered_set<Connection*> Connections;
  std::unordered_set<WebSocketStream*> Streams;  // connections upgraded to WebSocket
  boost::asio::io_context Context{1};
  boost::asio::steady_timer Sweep{Context};
};

// What every loop of one server shares.
struct Core {
  Core(ServerOptions o, Handler h) : Options(o), Serve(std::move(h)), Bodies(o.BodyMemory) {}
  const ServerOptions Options;
  const Handler Serve;
  BodyBudget Bodies;
  std::atomic<bool> Stopping{false};
  std::atomic<std::size_t> Open{0};  // connections not yet closed
  std::atomic<std::uint64_t> Refused{0};  // closed at once, over MaxConnections
  std::atomic<std::size_t> LoopsStarted{0};  // loops that ran OnLoopStart
  Metrics::Counter FileBytesSent;         // of file parts, as the socket took them
  // Runs (on any loop) when a connection closed while stopping.
  std::function<void()> ClosedWhileStopping;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, LoopState& loop, boost::asio::ip::tcp::socket socket);
  ~Connection();

  // On the connection's loop, from here on.
  void Start();
  // A graceful stop: closes the connection now if it waits for a request,
  // else after the reply in progress.
  void StopWhenIdle();
  void Close();
  // Called by the loop's sweep: closes the connection when its wait is over.
  void Expire(std::chrono::steady_clock::time_point now);

 private:
  enum class Phase { Idle, Header, Body, Handling, Writing, Lingering, Closed };

  void awaitRequest();
  void serve();
  bool readRequest(std::unique_ptr<Request>& request, RequestInfo& info);
  void handle(std::unique_ptr<Request> request, const RequestInfo& info);
  void upgrade(const RequestInfo& info, std::shared_ptr<WebSocketUpgrade> upgrade);
  bool failRead(const boost::system::error_code& ec);
  bool refuse(Reply reply);
  bool write(Reply& reply);
  bool sendAll(std::string_view a, std::string_view b, bool more);
  bool sendFile(int fd, std::uint64_t offset, std::uint64_t length, bool more);
  bool waitWritable();
  void linger();
  void setDeadline(std::chrono::seconds timeout);
  void clearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void releaseBody();

  Core& core_;
  LoopState& loop_;
  boost::asio::ip::tcp::socket socket_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Idle;
  bool first_ = true;
  bool corked_ = false;
  std::uint64_t bodyTaken_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace Platform::Http
