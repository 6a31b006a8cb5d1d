#include "Platform/Http/Server.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/FileServer/Sniff.hpp"
#include "Platform/Log.hpp"
#include "Platform/Router/Url.hpp"
#include "Platform/ThreadPool.hpp"
#include "Platform/Time.hpp"

namespace Platform::Http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kSniffLength = 512;
// After a reply that ends the connection, unread request bytes would make
// close() send a reset that can destroy the reply in the client's buffer, so
// the server stops sending and drains input for a moment before closing.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kSendfileChunk = std::size_t{1} << 20;
constexpr int kSendRounds = 16;  // sends of body parts, then yield the I/O thread to others
// How long a worker waits on its connection for the next request.
constexpr long kAwaitNextNanos = 500000;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

std::string endpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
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

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break in a value would let it forge fields or a whole reply.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto reason = StatusText(status);
  if (reason.empty())
    out.append("status code " + std::to_string(status));
  else
    out.append(reason);
  out.append("\r\n");
}

// The first bytes of the body, files' included, for content sniffing.
std::string sniffPrefix(const ResponseWriter& w) {
  std::string data;
  for (const BodyPart& part : w.Parts()) {
    if (data.size() == kSniffLength) break;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kSniffLength - data.size(), part.Size()));
    if (!part.IsFile()) {
      data.append(part.Text, 0, want);
      continue;
    }
    std::size_t have = data.size();
    data.resize(have + want);
    ssize_t n = ::pread(part.File, data.data() + have, want, static_cast<off_t>(part.Offset));
    const auto got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    data.resize(have + got);
    if (got < want) break;  // a short read: later parts would sniff out of place
  }
  return data;
}

// A reply ready for the wire: the head, and the body it refers to.
struct Reply {
  std::string head;                        // status line and header block
  std::string text;                        // the body of a reply the server made
  std::unique_ptr<ResponseWriter> writer;  // the body of a handler's reply
  bool sendBody = false;
  bool close = false;
};

Reply errorReply(int status) {
  Reply r;
  r.text = std::string(StatusText(status)) + "\n";
  appendStatusLine(r.head, status);
  appendField(r.head, "Content-Type", "text/plain; charset=utf-8");
  appendField(r.head, "X-Content-Type-Options", "nosniff");
  appendField(r.head, "Date", Time::Now().HttpDate());
  appendField(r.head, "Content-Length", std::to_string(r.text.size()));
  appendField(r.head, "Connection", "close");
  r.head.append("\r\n");
  r.sendBody = true;
  r.close = true;
  return r;
}

struct RequestInfo {
  bool head = false;
  bool keepAlive = true;
  unsigned version = 11;
};

Reply frameReply(std::unique_ptr<ResponseWriter> w, const RequestInfo& req, bool stopping) {
  if (!w->WroteHeader()) w->WriteHeader(200);
  int status = w->Status();
  if (status < 100 || status > 999) {
    Log::Print("http: invalid status code " + std::to_string(status));
    return errorReply(500);
  }
  const Headers& fields = w->SentHeader();
  const bool allowsBody = StatusAllowsBody(status);
  const std::uint64_t length = w->BodyLength();
  bool close = !req.keepAlive || stopping;
  for (auto value : fields.Values("Connection"))
    if (hasToken(value, "close")) close = true;

  Reply r;
  appendStatusLine(r.head, status);
  for (const auto& [name, value] : fields.All()) {
    if (!isValidFieldName(name)) continue;
    // The framing fields are the server's; a HEAD reply keeps the handler's
    // length as it describes the body a GET would get.
    if (EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Content-Length") && !(req.head && allowsBody)) continue;
    appendField(r.head, name, value);
  }
  if (allowsBody && length > 0 && !fields.Has("Content-Type"))
    appendField(r.head, "Content-Type", Sniff::DetectContentType(sniffPrefix(*w)));
  if (!fields.Has("Date")) appendField(r.head, "Date", Time::Now().HttpDate());
  if (allowsBody) {
    if (!req.head)
      appendField(r.head, "Content-Length", std::to_string(length));
    else if (!fields.Has("Content-Length") && length > 0)
      appendField(r.head, "Content-Length", std::to_string(length));
  }
  if (close)
    appendField(r.head, "Connection", "close");
  else if (req.version == 10)
    appendField(r.head, "Connection", "keep-alive");
  r.head.append("\r\n");
  r.sendBody = allowsBody && !req.head && length > 0;
  r.close = close;
  r.writer = std::move(w);
  return r;
}

std::unique_ptr<ResponseWriter> internalError() {
  auto w = std::make_unique<ResponseWriter>();
  w->Header().Set("Content-Type", "text/plain; charset=utf-8");
  w->Header().Set("X-Content-Type-Options", "nosniff");
  w->WriteHeader(500);
  w->Write("Internal Server Error\n");
  return w;
}

// Parses a request straight into the handler's Request: fields in arrival
// order (Beast's own field container groups equal names and caps a value at
// 64 KiB), the body appended as it comes.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request request;
  unsigned version = 11;
  bool head = false;

 private:
  void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target,
                       int httpVersion, error_code&) override {
    request.Method = std::string(methodText.data(), methodText.size());
    request.Target = std::string(target.data(), target.size());
    version = static_cast<unsigned>(httpVersion);
    head = method == bhttp::verb::head;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;  // never a response here
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Trailer fields after a chunked body are dropped: a handler could not
    // tell them from the header that preceded the body.
    if (!is_header_done())
      request.Header.Add(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    request.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    request.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A connection's descriptor as a synchronous stream for Beast, for the
// reads of a worker that owns it while the event loop does not watch it.
struct DescriptorStream {
  int fd;

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    std::array<iovec, 8> iov{};
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = b.data();
      iov[count].iov_len = b.size();
      ++count;
    }
    for (;;) {
      ssize_t n = ::readv(fd, iov.data(), static_cast<int>(count));
      if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(asio::error::would_block)
                                                   : error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

class Session;

}  // namespace

class Server::Impl {
 public:
  Impl(ServerOptions opts, Handler h)
      : options(opts),
        handler(std::move(h)),
        contexts(makeContexts(options.IoThreads != 0 ? options.IoThreads : cores())),
        strand(asio::make_strand(*contexts.front())),
        acceptor(strand),
        backoff(strand),
        stopTimer(strand),
        workers(options.Workers != 0 ? options.Workers : 8 * cores()) {}

  Error listen();
  void startServing();
  void doAccept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void waitSignal();
  void beginStop(bool force, Error error);
  void forceAll();
  void forget(std::uint64_t id);
  void finishIfDone();

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(std::size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> list;
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back(std::make_unique<asio::io_context>(1));
      // A loop's reactor needs descriptors of its own and is made on first
      // use, which must not be an accept while descriptors have run out.
      tcp::socket socket(*list.back());
      asio::steady_timer timer(*list.back());
    }
    return list;
  }

  const ServerOptions options;
  const Handler handler;
  // One event loop per I/O thread, each connection on one of them: a loop
  // shared by all threads makes them contend for its queue and wake one
  // another for every event. A connection's handlers run on its loop's one
  // thread, so they never run concurrently.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::size_t nextContext = 0;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  asio::steady_timer stopTimer;
  std::optional<asio::signal_set> signals;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::string address;  // the listening address as accept errors name it
  std::chrono::milliseconds pause{0};
  unsigned short port = 0;  // the bound port
  bool listening = false;
  bool served = false;
  // The state below belongs to the strand.
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t nextId = 0;
  bool stopping = false;
  bool done = false;
  Error result;
  // Read by workers to mark the replies of a stopping server.
  std::atomic<bool> stopFlag{false};
  // Last: its destructor waits for handlers, which post to `contexts`.
  ThreadPool workers;
};

namespace {

// A connection lives on one event loop, except while its handler runs: the
// worker thread then owns it, writes the reply and starts the next read
// itself, so a request costs no extra round through the loop. While a worker
// owns it the loop touches only atomics; closing is always left to the loop,
// so the descriptor cannot be closed and reused under the worker.
//
// While a worker owns it, the descriptor is also taken out of the loop's
// watch (released from socket_): otherwise every request arriving for the
// worker would wake the loop's thread for nothing. Whoever next starts an
// operation on the loop puts it back first (attach).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        protocol_(protocolOf(socket_)),
        timer_(socket_.get_executor()),
        id_(id) {}

  static tcp protocolOf(const tcp::socket& socket) {
    error_code ec;
    return socket.local_endpoint(ec).protocol();
  }

  ~Session() {
    if (phase_ != Phase::Closed && !socket_.is_open()) ::close(fd_);
  }

  // Begins serving on the connection's event loop.
  void Start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->begin(); });
  }

  // From the server's strand.
  void Stop(bool force) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), force] {
      self->stopping_.store(true);
      if (force) return self->closeNow();
      if (self->owner_.load() != 0) return;  // the worker sees stopping_ when it lets go
      if (self->phase_ == Phase::Idle || self->phase_ == Phase::Lingering) self->closeNow();
    });
  }

 private:
  enum class Phase { Idle, Header, Body, Handling, Writing, Lingering, Closed };

  // The session whose request the calling worker thread is handling, and
  // the next request it read on it. Not members: once the worker has
  // started an operation on the loop it must not touch the session.
  static inline thread_local const Session* owning_ = nullptr;
  // Whether that is an I/O thread serving a request itself.
  static inline thread_local bool onLoop_ = false;
  static inline thread_local std::unique_ptr<Request> inlineNext_;
  static inline thread_local RequestInfo inlineInfo_;

  void begin() {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(remote);
    socket_.set_option(tcp::no_delay(true), ec);
    // Reads on a worker must not block; the loop's reads are unaffected.
    socket_.non_blocking(true, ec);
    if (ec) return closeNow();
    readNext();
  }

  void arm(std::chrono::steady_clock::duration timeout) {
    const std::uint64_t generation = timerGeneration_.fetch_add(1) + 1;
    if (timeout <= std::chrono::steady_clock::duration::zero()) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (!ec && generation == self->timerGeneration_.load()) self->closeNow();
    });
  }

  void disarm() {
    timerGeneration_.fetch_add(1);
    timer_.cancel();
  }

  // Takes the descriptor out of the loop's watch for a worker; it stays
  // open.
  void detach() {
    if (!socket_.is_open()) return;
    error_code ec;
    socket_.release(ec);
  }

  // Puts the descriptor back under the loop's watch, before an operation
  // on the loop.
  void attach() {
    if (socket_.is_open()) return;
    error_code ec;
    socket_.assign(protocol_, fd_, ec);
  }

  void closeNow() {
    // Store, then look (and the worker the other way round in handBack):
    // either the loop sees no owner or the owner sees abandoned_.
    abandoned_.store(true);
    if (owning_ == this || owner_.load() != 0) {
      // Ends the exchange for the peer at once; the loop closes the socket
      // once the worker lets go. The server need not wait for a handler
      // that may still run for long.
      if (!shutDown_.exchange(true)) {
        ::shutdown(fd_, SHUT_RDWR);
        asio::post(server_.strand, [&server = server_, id = id_] { server.forget(id); });
      }
      return;
    }
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    error_code ec;
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    } else {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    disarm();
    reply_ = Reply{};
    asio::post(server_.strand, [&server = server_, id = id_] { server.forget(id); });
  }

  void readNext() {
    if (stopping_.load()) {
      closeNow();
      return;
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(static_cast<std::uint64_t>(server_.options.MaxBodyBytes));
    if (buffer_.size() > 0) {  // a pipelined request
      arm(server_.options.ReadHeaderTimeout);
      readHeader();
      return;
    }
    // A request's header time starts with its first byte, except on a new
    // connection where it starts at once.
    phase_ = Phase::Idle;
    if (owning_ == this && awaitNext()) {
      detach();  // watched again after an earlier round through the loop
      return readInline();
    }
    arm(first_ ? server_.options.ReadHeaderTimeout : server_.options.IdleTimeout);
    buffer_.shrink_to_fit();  // idle connections hold no buffer
    attach();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->closeNow();
      if (!self->first_) self->arm(self->server_.options.ReadHeaderTimeout);
      self->readHeader();
    });
  }

  // The client of a busy connection sends its next request moments after
  // the reply: the worker waits that long for it rather than have the loop
  // hand it to a worker again, while the pool has threads to spare.
  bool awaitNext() {
    if (onLoop_ || !server_.workers.HasIdleThread()) return false;
    pollfd p{fd_, POLLIN, 0};
    timespec wait{0, kAwaitNextNanos};
    for (;;) {
      int n = ::ppoll(&p, 1, &wait, nullptr);
      if (n >= 0) return n == 1;
      if (errno != EINTR) return false;
    }
  }

  void readInline() {
    if (stopping_.load()) return closeNow();
    phase_ = Phase::Header;
    error_code ec;
    DescriptorStream stream{fd_};
    bhttp::read_header(stream, buffer_, *parser_, ec);
    if (ec == asio::error::would_block) {  // the rest as it comes
      arm(server_.options.ReadHeaderTimeout);
      return readHeader();
    }
    if (ec) return failRead(ec);
    onHeader();
  }

  void readHeader() {
    phase_ = Phase::Header;
    attach();
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (self->phase_ == Phase::Closed) return;
                               if (ec) return self->failRead(ec);
                               self->onHeader();
                             });
  }

  void onHeader() {
    disarm();  // a body may take as long as it takes
    phase_ = Phase::Body;
    Request& request = parser_->request;
    // Only plain chunked framing is understood; anything else would leave
    // the body's end unknown or its bytes encoded.
    for (auto value : request.Header.Values("Transfer-Encoding"))
      if (!EqualFold(trim(value), "chunked")) return writeReply(errorReply(400));
    auto target = Url::ParseTarget(request.Target);
    if (!target) return writeReply(errorReply(400));
    request.Path = std::move(target->Path);
    request.RawQuery = std::move(target->RawQuery);
    if (parser_->is_done()) return dispatch();
    if (parser_->version >= 11 && EqualFold(trim(request.Header.Get("Expect")), "100-continue")) {
      attach();
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    if (owning_ == this) return readBodyInline();
    readBody();
  }

  // The worker reads what has arrived of the body itself; the rest, if any,
  // comes through the loop.
  void readBodyInline() {
    error_code ec;
    DescriptorStream stream{fd_};
    bhttp::read(stream, buffer_, *parser_, ec);
    if (ec == asio::error::would_block) return readBody();
    if (ec) return failRead(ec);
    dispatch();
  }

  void readBody() {
    attach();
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->phase_ == Phase::Closed) return;
                        if (ec) return self->failRead(ec);
                        self->dispatch();
                      });
  }

  void failRead(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return writeReply(errorReply(431));
    if (ec == bhttp::error::body_limit) return writeReply(errorReply(413));
    // The peer went away or the connection broke: nobody to answer.
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
      return closeNow();
    writeReply(errorReply(400));
  }

  void dispatch() {
    auto request = std::make_unique<Request>(std::move(parser_->request));
    if (parser_->chunked())
      request->ContentLength = -1;
    else
      request->ContentLength = static_cast<std::int64_t>(
          std::min<std::uint64_t>(parser_->content_length().value_or(0), INT64_MAX));
    request->RemoteAddress = remote_;
    RequestInfo info{parser_->head, parser_->keep_alive(), parser_->version};
    parser_.reset();

    phase_ = Phase::Handling;
    if (owning_ == this) {  // read by the worker that owns the connection
      inlineNext_ = std::move(request);
      inlineInfo_ = info;
      return;
    }
    const std::uint64_t seq = ++dispatched_;
    if (server_.options.Inline && server_.options.Inline(*request)) {
      // Served here and now, as if by a worker that never waits for the
      // next request.
      owner_.store(seq);
      onLoop_ = true;
      handle(std::move(request), info, seq);
      onLoop_ = false;
      return;
    }
    detach();
    owner_.store(seq);
    server_.workers.Post([self = shared_from_this(), request = std::move(request), info,
                          seq]() mutable { self->handle(std::move(request), info, seq); });
  }

  // On a worker thread, which owns the connection until handBack.
  void handle(std::unique_ptr<Request> request, RequestInfo info, std::uint64_t seq) {
    owning_ = this;
    try {
      while (request && !abandoned_.load()) {
        serve(std::move(request), info);
        request = std::move(inlineNext_);
        info = inlineInfo_;
      }
    } catch (const std::exception& e) {
      Log::Print("http: cannot answer " + remote_ + ": " + e.what());
      closeNow();
    } catch (...) {
      closeNow();
    }
    inlineNext_.reset();  // left by a request that failed
    owning_ = nullptr;
    handBack(seq);
  }

  // Gives the connection back to its loop. Whatever the worker started last
  // (the next read, the rest of the reply) may already have completed on the
  // loop, even dispatched the next request: then the loop has moved on.
  void handBack(std::uint64_t seq) {
    std::uint64_t expected = seq;
    if (!owner_.compare_exchange_strong(expected, 0)) return;
    if (abandoned_.load() || stopping_.load())
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->recheck(); });
  }

  // On the loop: a stop or close that came while a worker owned the
  // connection.
  void recheck() {
    if (owner_.load() != 0) return;  // owned again; that worker checks when done
    if (abandoned_.load() ||
        (stopping_.load() && (phase_ == Phase::Idle || phase_ == Phase::Lingering)))
      closeNow();
  }

  void serve(std::unique_ptr<Request> request, RequestInfo info) {
    auto writer = std::make_unique<ResponseWriter>();
    try {
      server_.handler(*writer, *request);
    } catch (const std::exception& e) {
      Log::Print("http: panic serving " + remote_ + ": " + e.what());
      writer = internalError();
    } catch (...) {
      Log::Print("http: panic serving " + remote_ + ": unknown exception");
      writer = internalError();
    }
    request.reset();
    std::optional<Reply> reply;
    try {
      reply = frameReply(std::move(writer), info, server_.stopFlag.load());
    } catch (const std::exception& e) {
      Log::Print("http: cannot frame the reply to " + remote_ + ": " + e.what());
    }
    if (!reply) return closeNow();
    if (!abandoned_.load()) writeReply(std::move(*reply));
  }

  void writeReply(Reply reply) {
    phase_ = Phase::Writing;
    reply_ = std::move(reply);
    // The head goes out with the body's leading text; the other parts
    // follow from sendParts.
    std::string_view body;
    part_ = 0;
    partSent_ = 0;
    if (reply_.sendBody && !reply_.writer) {
      body = reply_.text;
    } else if (reply_.sendBody) {
      const auto& parts = reply_.writer->Parts();
      if (!parts.empty() && !parts.front().IsFile()) body = parts[part_++].Text;
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(reply_.head),
                                              asio::buffer(body.data(), body.size())};
    // A reply usually fits the socket's buffer: sent here, it needs no
    // round through the loop. Bytes that more parts follow are held back
    // for them, so that a small file goes out with its head in one segment.
    const bool partsFollow =
        reply_.sendBody && reply_.writer && part_ < reply_.writer->Parts().size();
    std::size_t sent = 0;
    if (!sendNow(buffers, sent, partsFollow ? MSG_MORE : 0)) return closeNow();
    if (sent == buffers[0].size() + buffers[1].size()) return afterWrite();
    if (sent < buffers[0].size()) {
      buffers[0] += sent;
    } else {
      buffers[1] += sent - buffers[0].size();
      buffers[0] = asio::const_buffer();
    }
    attach();
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->closeNow();
      self->afterWrite();
    });
  }

  // One non-blocking send of what the socket takes now; false when the
  // connection failed.
  bool sendNow(const std::array<asio::const_buffer, 2>& buffers, std::size_t& sent, int flags) {
    std::array<iovec, 2> iov{};
    std::size_t count = 0;
    for (const auto& b : buffers) {
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    sent = 0;
    if (count == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
      if (n >= 0) {
        sent = static_cast<std::size_t>(n);
        return true;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  void afterWrite() {
    if (reply_.sendBody && reply_.writer) return sendParts();
    finishReply();
  }

  // The body's parts from part_ on, in order: texts with send(2), files
  // with sendfile(2). The descriptor is non-blocking since begin(); only
  // waiting for it needs the loop.
  void sendParts() {
    const std::vector<BodyPart>& parts = reply_.writer->Parts();
    for (int round = 0; part_ < parts.size() && round < kSendRounds; ++round) {
      const BodyPart& part = parts[part_];
      const std::uint64_t left = part.Size() - partSent_;
      ssize_t n = 0;
      if (left > 0 && part.IsFile()) {
        off_t offset = static_cast<off_t>(part.Offset + partSent_);
        n = ::sendfile(fd_, part.File, &offset,
                       static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileChunk)));
        // A file shorter than announced: the reply cannot be completed.
        if (n == 0) return closeNow();
      } else if (left > 0) {
        const int more = part_ + 1 < parts.size() ? MSG_MORE : 0;
        n = ::send(fd_, part.Text.data() + partSent_, static_cast<std::size_t>(left),
                   MSG_DONTWAIT | MSG_NOSIGNAL | more);
      }
      if (n >= 0) {
        partSent_ += static_cast<std::uint64_t>(n);
        if (partSent_ == part.Size()) {
          ++part_;
          partSent_ = 0;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return closeNow();
      attach();
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->closeNow();
        self->sendParts();
      });
      return;
    }
    if (part_ < parts.size()) {
      attach();
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->phase_ != Phase::Closed) self->sendParts();
      });
      return;
    }
    finishReply();
  }

  void finishReply() {
    const bool close = reply_.close || stopping_.load();
    reply_ = Reply{};
    first_ = false;
    if (!close) return readNext();
    phase_ = Phase::Lingering;
    attach();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    arm(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (self->phase_ == Phase::Closed) return;
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  Server::Impl& server_;
  tcp::socket socket_;
  const int fd_;  // open until the loop closes it
  const tcp protocol_;
  asio::steady_timer timer_;
  const std::uint64_t id_;
  // Read by timer completions on the loop while a worker may re-arm.
  std::atomic<std::uint64_t> timerGeneration_{0};
  std::string remote_;  // set before any handler runs, then only read
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Idle;
  bool first_ = true;
  // Which dispatch's worker owns the connection, 0 for the loop.
  std::atomic<std::uint64_t> owner_{0};
  std::uint64_t dispatched_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};  // closing: no more handlers, replies or reads
  std::atomic<bool> shutDown_{false};
  Reply reply_;
  std::size_t part_ = 0;        // the body part being sent
  std::uint64_t partSent_ = 0;  // of its bytes
};

}  // namespace

Error Server::Impl::listen() {
  if (listening) return {};
  const std::string what = "listen tcp :" + std::to_string(options.Port) + ": ";
  error_code ec;
  // Catch the stop signals before the port is bound, so that a client that
  // can connect can also stop the server gracefully: asio keeps a signal that
  // arrives before Serve waits for it.
  if (options.HandleSignals && !signals) {
    signals.emplace(strand);
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) {
      Log::Print("http: cannot handle SIGINT and SIGTERM: " + errorText(ec));
      signals.reset();
      ec.clear();
    }
  }
  tcp::endpoint endpoint(options.DualStack ? tcp::v6() : tcp::v4(), options.Port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec == asio::error::address_family_not_supported && options.DualStack) {
    endpoint = tcp::endpoint(tcp::v4(), options.Port);  // a host without IPv6
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Error(what + "socket: " + errorText(ec));
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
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
  address = endpointText(local);
  port = local.port();
  listening = true;
  return {};
}

void Server::Impl::startServing() {
  if (stopping) return finishIfDone();
  if (signals) waitSignal();
  doAccept();
}

void Server::Impl::waitSignal() {
  signals->async_wait([this](error_code ec, int) {
    if (ec || done) return;
    beginStop(stopping, {});  // a second signal does not wait any longer
    if (!done) waitSignal();
  });
}

void Server::Impl::doAccept() {
  asio::io_context& context = *contexts[nextContext++ % contexts.size()];
  acceptor.async_accept(
      context, [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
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
  auto session = std::make_shared<Session>(*this, std::move(socket), nextId);
  sessions.emplace(nextId++, session);
  session->Start();
  doAccept();
}

void Server::Impl::beginStop(bool force, Error error) {
  if (done) return;
  if (!stopping) {
    stopping = true;
    stopFlag.store(true);
    result = std::move(error);
    error_code ec;
    acceptor.close(ec);
    backoff.cancel();
    for (auto& [id, weak] : sessions)
      if (auto session = weak.lock()) session->Stop(false);
    if (!force && options.ShutdownTimeout.count() > 0) {
      stopTimer.expires_after(options.ShutdownTimeout);
      stopTimer.async_wait([this](error_code ec) {
        if (!ec) forceAll();
      });
    } else {
      force = true;
    }
  }
  if (force) forceAll();
  finishIfDone();
}

void Server::Impl::forceAll() {
  for (auto& [id, weak] : sessions)
    if (auto session = weak.lock()) session->Stop(true);
}

void Server::Impl::forget(std::uint64_t id) {
  sessions.erase(id);
  finishIfDone();
}

void Server::Impl::finishIfDone() {
  if (!stopping || done) return;
  // A session that ended without saying so (an exception on an I/O thread)
  // must not hold up the stop.
  std::erase_if(sessions, [](const auto& entry) { return entry.second.expired(); });
  if (!sessions.empty()) return;
  done = true;
  stopTimer.cancel();
  backoff.cancel();
  if (signals) {
    error_code ec;
    signals->cancel(ec);
  }
  guards.clear();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}

Server::~Server() = default;

Error Server::Listen() {
  return impl_->listen();
}

unsigned short Server::Port() const {
  return impl_->listening ? impl_->port : impl_->options.Port;
}

Error Server::Serve() {
  Impl& s = *impl_;
  if (s.served) return Error("http: Server closed");
  s.served = true;
  if (auto error = s.listen()) return error;
  for (auto& context : s.contexts) s.guards.push_back(asio::make_work_guard(*context));
  asio::post(s.strand, [&s] { s.startServing(); });
  auto run = [](asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        Log::Print(std::string("http: ") + e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(s.contexts.size() - 1);
  for (std::size_t i = 1; i < s.contexts.size(); ++i)
    pool.emplace_back(run, std::ref(*s.contexts[i]));
  run(*s.contexts.front());
  for (auto& t : pool) t.join();
  s.signals.reset();
  return s.result;
}

void Server::Shutdown() {
  Impl* s = impl_.get();
  s->stopFlag.store(true);
  asio::post(s->strand, [s] { s->beginStop(false, {}); });
}

}  // namespace Platform::Http
