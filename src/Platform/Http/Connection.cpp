#include "Platform/Http/Connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <exception>

#include "Platform/Http/WebSocketStream.hpp"
#include "Platform/Log.hpp"
#include "Platform/Loop.hpp"
#include "Platform/LoopAwait.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"

namespace Platform::Http {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
// After a reply that ends the connection, unread request bytes would make
// close() send a reset that can destroy the reply in the client's buffer, so
// the server stops sending and drains input for a moment before closing.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kSendfileChunk = std::size_t{1} << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool BodyBudget::Take(std::uint64_t bytes) {
  auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
  std::int64_t left = left_.load();
  do {
    if (left < want) return false;
  } while (!left_.compare_exchange_weak(left, left - want));
  return true;
}

Connection::Connection(Core& core, LoopState& loop, tcp::socket socket)
    : core_(core), loop_(loop), socket_(std::move(socket)) {
  core_.Open.fetch_add(1);
}

Connection::~Connection() {
  releaseBody();
  if (phase_ != Phase::Closed) core_.Open.fetch_sub(1);
  loop_.Connections.erase(this);
}

void Connection::Start() {
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(remote);
  socket_.set_option(tcp::no_delay(true), ec);
  // Sends are tried at once and waited for only when the socket is full.
  socket_.non_blocking(true, ec);
  if (ec) return Close();
  loop_.Connections.insert(this);
  // A new connection's header time starts at once.
  setDeadline(core_.Options.ReadHeaderTimeout);
  awaitRequest();
}

void Connection::setDeadline(std::chrono::seconds timeout) {
  if (timeout.count() <= 0)
    clearDeadline();
  else
    deadline_ = Clock::now() + timeout;
}

void Connection::Expire(Clock::time_point now) {
  if (now >= deadline_) Close();
}

void Connection::StopWhenIdle() {
  if (phase_ == Phase::Idle || phase_ == Phase::Lingering) Close();
}

void Connection::Close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  clearDeadline();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);  // fails the operation pending, if any
  loop_.Connections.erase(this);
  releaseBody();
  core_.Open.fetch_sub(1);
  if (core_.Stopping.load() && core_.ClosedWhileStopping) core_.ClosedWhileStopping();
}

void Connection::releaseBody() {
  if (bodyTaken_ > 0) core_.Bodies.Give(bodyTaken_);
  bodyTaken_ = 0;
  if (parser_ && parser_->Taken > 0) {
    core_.Bodies.Give(parser_->Taken);
    parser_->Taken = 0;
  }
}

// Idle: no coroutine until the next request's first byte.
void Connection::awaitRequest() {
  if (phase_ == Phase::Closed) return;
  if (core_.Stopping.load()) return Close();
  if (buffer_.size() > 0) {  // a pipelined request
    phase_ = Phase::Header;
    Loop::Spawn(loop_.Context, [self = shared_from_this()] { self->serve(); });
    return;
  }
  phase_ = Phase::Idle;
  if (!first_) setDeadline(core_.Options.IdleTimeout);
  buffer_.shrink_to_fit();  // idle connections hold no buffer
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->phase_ == Phase::Closed) return;
    if (ec) return self->Close();
    if (self->core_.Stopping.load()) return self->Close();
    self->phase_ = Phase::Header;
    Loop::Spawn(self->loop_.Context, [self] { self->serve(); });
  });
}

void Connection::serve() {
  for (;;) {
    std::unique_ptr<Request> request;
    RequestInfo info;
    if (!readRequest(request, info)) return;
    handle(std::move(request), info);
    if (phase_ == Phase::Closed || phase_ == Phase::Lingering) return;
    first_ = false;
    if (buffer_.size() == 0 || core_.Stopping.load()) break;
  }
  awaitRequest();
}

bool Connection::readRequest(std::unique_ptr<Request>& request, RequestInfo& info) {
  phase_ = Phase::Header;
  // A request's header time starts with its first byte, except on a new
  // connection where it started at once.
  if (!first_) setDeadline(core_.Options.ReadHeaderTimeout);
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(static_cast<std::uint64_t>(core_.Options.MaxBodyBytes));
  parser_->Budget = &core_.Bodies;
  error_code ec;
  Loop::Await(
      [&](auto& yield) { return bhttp::async_read_header(socket_, buffer_, *parser_, yield[ec]); });
  if (phase_ == Phase::Closed) return false;
  if (ec) return failRead(ec);
  clearDeadline();
  Request& r = parser_->request;
  // Only plain chunked framing is understood; anything else would leave
  // the body's end unknown or its bytes encoded.
  for (auto value : r.Header.Values("Transfer-Encoding"))
    if (!EqualFold(TrimBlanks(value), "chunked")) return refuse(ErrorReply(400));
  auto target = Url::ParseTarget(r.Target);
  if (!target) return refuse(ErrorReply(400));
  r.Path = std::move(target->Path);
  r.RawQuery = std::move(target->RawQuery);
  if (!parser_->is_done()) {
    phase_ = Phase::Body;
    if (auto length = parser_->content_length()) {
      if (*length <= core_.Options.MaxBodyBytes) {
        if (!core_.Bodies.Take(*length)) return refuse(ErrorReply(503, "1"));
        bodyTaken_ = *length;
      }
    }
    if (parser_->version >= 11 && EqualFold(TrimBlanks(r.Header.Get("Expect")), "100-continue")) {
      if (!sendAll(kContinue, {}, false)) return false;
    }
    while (!parser_->is_done()) {
      setDeadline(core_.Options.ReadHeaderTimeout);  // the longest gap between body bytes
      Loop::Await([&](auto& yield) {
        return bhttp::async_read_some(socket_, buffer_, *parser_, yield[ec]);
      });
      if (phase_ == Phase::Closed) return false;
      if (ec) return failRead(ec);
    }
    clearDeadline();
  }
  request = std::make_unique<Request>(std::move(r));
  if (parser_->chunked())
    request->ContentLength = -1;
  else
    request->ContentLength = static_cast<std::int64_t>(
        std::min<std::uint64_t>(parser_->content_length().value_or(0), INT64_MAX));
  request->RemoteAddress = remote_;
  info = RequestInfo{parser_->head, parser_->keep_alive(), parser_->version};
  // The body's share of the budget is held until the request is done.
  bodyTaken_ += parser_->Taken;
  parser_->Taken = 0;
  parser_.reset();
  return true;
}

bool Connection::failRead(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return refuse(ErrorReply(431));
  if (ec == bhttp::error::body_limit)
    return refuse(parser_ && parser_->OverBudget ? ErrorReply(503, "1") : ErrorReply(413));
  // The peer went away or the connection broke: nobody to answer.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    Close();
    return false;
  }
  return refuse(ErrorReply(400));
}

// Answers a request the server will not hand to a handler, and ends the
// connection.
bool Connection::refuse(Reply reply) {
  clearDeadline();
  if (core_.Options.OnReply && reply.writer) core_.Options.OnReply({}, reply.writer->Status(), {});
  if (write(reply)) linger();
  return false;
}

void Connection::handle(std::unique_ptr<Request> request, const RequestInfo& info) {
  phase_ = Phase::Handling;
  const auto start = Clock::now();
  auto writer = std::make_unique<ResponseWriter>();
  try {
    core_.Serve(*writer, *request);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the loop is going away with this coroutine on it
  } catch (const std::exception& e) {
    Log::Print("http: panic serving " + remote_ + ": " + e.what());
    writer = InternalError();
  } catch (...) {
    Log::Print("http: panic serving " + remote_ + ": unknown exception");
    writer = InternalError();
  }
  const std::string_view route = request->Route;  // the router's text, not the request's
  request.reset();
  releaseBody();
  if (phase_ == Phase::Closed) return;
  if (writer->Upgrade()) {
    if (core_.Options.OnReply)
      core_.Options.OnReply(route, core_.Stopping.load() ? 503 : 101, Clock::now() - start);
    return upgrade(info, writer->Upgrade());
  }
  std::optional<Reply> reply;
  try {
    reply = Frame(std::move(writer), info, core_.Stopping.load());
  } catch (const std::exception& e) {
    Log::Print("http: cannot frame the reply to " + remote_ + ": " + e.what());
  }
  if (!reply) return Close();
  if (core_.Options.OnReply && reply->writer)
    core_.Options.OnReply(route, reply->writer->Status(), Clock::now() - start);
  if (!write(*reply)) return;
  if (reply->close || core_.Stopping.load()) linger();
}

// The socket, with what was read past the request, goes to a WebSocket
// stream, which takes this connection's place in the count of open ones.
void Connection::upgrade(const RequestInfo& info, std::shared_ptr<WebSocketUpgrade> upgrade) {
  if (core_.Stopping.load()) {
    auto reply = ErrorReply(503, "1");
    if (write(reply)) linger();
    return;
  }
  auto early = buffer_.cdata();
  std::string bytes(static_cast<const char*>(early.data()), early.size());
  buffer_.clear();
  phase_ = Phase::Closed;
  clearDeadline();
  loop_.Connections.erase(this);
  StartWebSocketStream(core_, loop_, std::move(socket_), std::move(bytes), info.version,
                       std::move(upgrade));
}

bool Connection::write(Reply& reply) {
  if (phase_ == Phase::Closed) return false;
  phase_ = Phase::Writing;
  if (!reply.sendBody || !reply.writer) {
    if (!sendAll(reply.head, "", false)) return false;
    clearDeadline();
    return true;
  }
  // The head goes out with the body's leading text; bytes that more parts
  // follow are held back for them, so that a small file goes out with its
  // head in one segment.
  const auto& parts = reply.writer->Parts();
  std::size_t next = 0;
  std::string_view lead;
  if (!parts.empty() && !parts.front().IsFile()) lead = parts[next++].Text;
  if (!sendAll(reply.head, lead, next < parts.size())) return false;
  for (; next < parts.size(); ++next) {
    const BodyPart& part = parts[next];
    const bool more = next + 1 < parts.size();
    if (part.IsFile() ? !sendFile(part.File, part.Offset, part.Length, more)
                      : !sendAll(part.Text, {}, more))
      return false;
  }
  if (corked_) {
    int zero = 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    corked_ = false;
  }
  clearDeadline();
  return true;
}

// Waits until the socket takes more, for at most the idle time-out.
bool Connection::waitWritable() {
  setDeadline(core_.Options.IdleTimeout);
  error_code ec;
  Loop::Await([&](auto& yield) { return socket_.async_wait(tcp::socket::wait_write, yield[ec]); });
  if (phase_ == Phase::Closed) return false;
  if (ec) {
    Close();
    return false;
  }
  return true;
}

bool Connection::sendAll(std::string_view a, std::string_view b, bool more) {
  std::array<iovec, 2> iov{};
  while (!a.empty() || !b.empty()) {
    std::size_t count = 0;
    for (auto part : {a, b}) {
      if (part.empty()) continue;
      iov[count].iov_base = const_cast<char*>(part.data());
      iov[count].iov_len = part.size();
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg,
                          MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Close();
        return false;
      }
      if (!waitWritable()) return false;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    std::size_t fromA = std::min(sent, a.size());
    a.remove_prefix(fromA);
    b.remove_prefix(std::min(sent - fromA, b.size()));
  }
  return true;
}

bool Connection::sendFile(int fd, std::uint64_t offset, std::uint64_t length, bool more) {
  // sendfile takes no flags: the socket is corked while parts follow, and
  // uncorked once the reply is out (write).
  if (more && !corked_) {
    int one = 1;
    corked_ = ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
  }
  while (length > 0) {
    auto off = static_cast<off_t>(offset);
    auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendfileChunk));
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, chunk);
    if (n > 0) {
      core_.FileBytesSent.Add(static_cast<std::uint64_t>(n));
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    // A file shorter than announced: the reply cannot be completed.
    if (n == 0) {
      Close();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Close();
      return false;
    }
    if (!waitWritable()) return false;
  }
  return true;
}

void Connection::linger() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Lingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(loop_.Context);
  timer.expires_after(kLingerTime);
  timer.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->Close();
  });
  std::array<char, 4096> sink;
  for (;;) {
    buffer_.clear();
    Loop::Await(
        [&](auto& yield) { return socket_.async_read_some(asio::buffer(sink), yield[ec]); });
    if (ec || phase_ == Phase::Closed) break;
  }
  timer.cancel();
  Close();
}

}  // namespace Platform::Http
