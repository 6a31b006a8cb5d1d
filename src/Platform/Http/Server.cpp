#include "Platform/Http/Server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/Connection.hpp"
#include "Platform/Http/WebSocketStream.hpp"
#include "Platform/Log.hpp"
#include "Platform/Loop.hpp"

namespace Platform::Http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How often each loop looks for connections whose wait is over.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);

std::size_t cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// System error texts as the rest of the log shows them ("address already in
// use").
std::string errorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string pauseText(std::chrono::milliseconds pause) {
  auto ms = pause.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

// Errors that concern only the one connection being accepted; accept(2)
// advises retrying at once.
bool isConnectionAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

}  // namespace

std::size_t DefaultThreads() {
  // Measured with the server, the database and the load on one 15-core
  // machine: half the cores as loops served the session check fastest; a
  // loop per core spends the cores the database needs, a quarter leaves
  // requests waiting on too few database connections.
  return std::max<std::size_t>(1, cores() / 2);
}

class Server::Impl {
 public:
  Impl(ServerOptions opts, Handler h)
      : core(opts, std::move(h)), acceptor(main()), backoff(main()), stopTimer(main()) {
    core.ClosedWhileStopping = [this] { asio::post(main(), [this] { finishIfDone(); }); };
  }

  Error listen();
  void doAccept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void waitSignal();
  void beginStop(bool force, Error error);
  void finishIfDone();
  void sweep(LoopState& loop);
  // Runs `f(connection)` for every connection and WebSocket stream, each on
  // its own loop.
  template <class F>
  void forEachConnection(F f) {
    for (auto& loop : loops) asio::post(loop->Context, [l = loop.get(), f] { eachOf(*l, f); });
  }
  template <class F>
  static void eachOf(LoopState& loop, F f) {
    std::vector<Connection*> all(loop.Connections.begin(), loop.Connections.end());
    for (Connection* c : all) f(*c);
    std::vector<WebSocketStream*> streams(loop.Streams.begin(), loop.Streams.end());
    for (WebSocketStream* s : streams) f(*s);
  }

  static std::vector<std::unique_ptr<LoopState>> makeLoops(std::size_t count) {
    std::vector<std::unique_ptr<LoopState>> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(std::make_unique<LoopState>());
    return list;
  }
  asio::io_context& main() { return loops.front()->Context; }

  Core core;
  // One event loop per thread, each connection on one of them for its
  // whole life. The first also runs the acceptor, the signals and the stop.
  std::vector<std::unique_ptr<LoopState>> loops =
      makeLoops(core.Options.Threads != 0 ? core.Options.Threads : DefaultThreads());
  std::size_t accepting = 0;  // the loop the next connection goes to
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  asio::steady_timer stopTimer;
  std::optional<asio::signal_set> signals;
  std::string address;  // the listening address as accept errors name it
  std::chrono::milliseconds pause{0};
  unsigned short port = 0;  // the bound port
  bool listening = false;
  bool served = false;
  // The state below belongs to the first loop.
  bool stopping = false;
  bool done = false;
  Error result;
};

Error Server::Impl::listen() {
  if (listening) return {};
  const auto& host = core.Options.Address;
  const std::string what = "listen tcp " +
                           (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                           std::to_string(core.Options.Port) + ": ";
  error_code ec;
  // Catch the stop signals before the port is bound, so that a client that
  // can connect can also stop the server gracefully: asio keeps a signal that
  // arrives before Serve waits for it.
  if (core.Options.HandleSignals && !signals) {
    signals.emplace(main());
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) {
      Log::Print("http: cannot handle SIGINT and SIGTERM: " + errorText(ec));
      signals.reset();
      ec.clear();
    }
  }
  tcp::endpoint endpoint(core.Options.DualStack ? tcp::v6() : tcp::v4(), core.Options.Port);
  const bool anyAddress = host.empty();
  if (!anyAddress) {
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Error(what + "bad address: " + errorText(ec));
    endpoint = tcp::endpoint(address, core.Options.Port);
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec == asio::error::address_family_not_supported && core.Options.DualStack && anyAddress) {
    endpoint = tcp::endpoint(tcp::v4(), core.Options.Port);  // a host without IPv6
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Error(what + "socket: " + errorText(ec));
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(!anyAddress), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  auto fail = [&](std::string_view step) {
    error_code ignored;
    acceptor.close(ignored);
    return Error(what + std::string(step) + ": " + errorText(ec));
  };
  if (ec) return fail("setsockopt");
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  auto local = acceptor.local_endpoint(ec);
  if (ec) local = endpoint;
  address = EndpointText(local);
  port = local.port();
  listening = true;
  return {};
}

void Server::Impl::waitSignal() {
  signals->async_wait([this](error_code ec, int) {
    if (ec || done) return;
    beginStop(stopping, {});  // a second signal does not wait any longer
    if (!done) waitSignal();
  });
}

void Server::Impl::doAccept() {
  accepting = (accepting + 1) % loops.size();
  acceptor.async_accept(loops[accepting]->Context, [this](error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    if (isTemporaryAcceptError(ec)) {
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      Log::Print("http: Accept error: accept tcp " + address + ": accept4: " + errorText(ec) +
                 "; retrying in " + pauseText(pause));
      backoff.expires_after(pause);
      backoff.async_wait([this](error_code ec) {
        if (!ec && !stopping) doAccept();
      });
      return;
    }
    if (isConnectionAcceptError(ec)) return doAccept();
    return beginStop(true, Error("accept tcp " + address + ": accept4: " + errorText(ec)));
  }
  pause = std::chrono::milliseconds(0);
  if (core.Open.load() >= core.Options.MaxConnections) {
    error_code ignored;
    socket.close(ignored);  // over the cap: accepted and closed at once
    core.Refused.fetch_add(1, std::memory_order_relaxed);
    return doAccept();
  }
  LoopState& loop = *loops[accepting];
  auto connection = std::make_shared<Connection>(core, loop, std::move(socket));
  asio::post(loop.Context, [connection] { connection->Start(); });
  doAccept();
}

void Server::Impl::beginStop(bool force, Error error) {
  if (done) return;
  if (!stopping) {
    stopping = true;
    core.Stopping.store(true);
    result = std::move(error);
    if (core.Options.OnStopping) core.Options.OnStopping();
    error_code ec;
    acceptor.close(ec);
    backoff.cancel();
    forEachConnection([](auto& c) { c.StopWhenIdle(); });
    if (!force && core.Options.ShutdownTimeout.count() > 0) {
      stopTimer.expires_after(core.Options.ShutdownTimeout);
      stopTimer.async_wait([this](error_code ec) {
        if (!ec) forEachConnection([](auto& c) { c.Close(); });
      });
    } else {
      force = true;
    }
  }
  if (force) forEachConnection([](auto& c) { c.Close(); });
  finishIfDone();
}

void Server::Impl::finishIfDone() {
  if (!stopping || done || core.Open.load() != 0) return;
  done = true;
  stopTimer.cancel();
  backoff.cancel();
  if (signals) {
    error_code ec;
    signals->cancel(ec);
  }
  for (auto& loop : loops) loop->Context.stop();
}

void Server::Impl::sweep(LoopState& loop) {
  loop.Sweep.expires_after(kSweepInterval);
  loop.Sweep.async_wait([this, &loop](error_code ec) {
    if (ec) return;
    auto now = std::chrono::steady_clock::now();
    eachOf(loop, [now](auto& c) { c.Expire(now); });
    sweep(loop);
  });
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}

// Requests still suspended when the loops stopped (a forced stop) are run to
// their end here, for a bounded time, rather than unwound with their loops.
Server::~Server() {
  auto& loops = impl_->loops;
  for (auto& loop : loops) {
    loop->Context.restart();
    asio::post(loop->Context, [l = loop.get()] { Impl::eachOf(*l, [](auto& c) { c.Close(); }); });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool live = false;
    for (auto& loop : loops) {
      Loop::Running running(loop->Context);
      loop->Context.poll();
      live = live || Loop::Live(loop->Context) > 0;
    }
    if (!live || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& loop : loops) Loop::Close(loop->Context);
}

Error Server::Listen() {
  return impl_->listen();
}

unsigned short Server::Port() const {
  return impl_->listening ? impl_->port : impl_->core.Options.Port;
}

std::size_t Server::OpenConnections() const {
  return impl_->core.Open.load(std::memory_order_relaxed);
}

std::uint64_t Server::RefusedConnections() const {
  return impl_->core.Refused.load(std::memory_order_relaxed);
}

std::uint64_t Server::FileBytesSent() const {
  return impl_->core.FileBytesSent.Value();
}

bool Server::Started() const {
  return impl_->core.LoopsStarted.load() == impl_->loops.size();
}

bool Server::Stopping() const {
  return impl_->core.Stopping.load();
}

Error Server::Serve() {
  Impl& s = *impl_;
  if (s.served) return Error("http: Server closed");
  s.served = true;
  if (auto error = s.listen()) return error;
  asio::post(s.main(), [&s] {
    if (s.stopping) return s.finishIfDone();
    if (s.signals) s.waitSignal();
    s.doAccept();
  });
  for (auto& loop : s.loops) {
    s.sweep(*loop);
    asio::post(loop->Context, [&s] {
      if (s.core.Options.OnLoopStart) s.core.Options.OnLoopStart();
      s.core.LoopsStarted.fetch_add(1);
    });
  }
  auto run = [](LoopState& loop) {
    Loop::Running running(loop.Context);
    for (;;) {
      try {
        loop.Context.run();
        return;
      } catch (const std::exception& e) {
        Log::Print(std::string("http: ") + e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(s.loops.size() - 1);
  for (std::size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back(run, std::ref(*s.loops[i]));
  run(*s.loops.front());
  for (auto& t : threads) t.join();
  s.signals.reset();
  return s.result;
}

void Server::Shutdown() {
  Impl* s = impl_.get();
  s->core.Stopping.store(true);
  asio::post(s->main(), [s] { s->beginStop(false, {}); });
}

}  // namespace Platform::Http
