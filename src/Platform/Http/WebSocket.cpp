#include "Platform/Http/WebSocket.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

#include "Platform/Base64.hpp"
#include "Platform/Http/Framing.hpp"
#include "Platform/Http/WebSocketStream.hpp"
#include "Platform/Text.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Platform::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The upgraded connection's socket, which first gives what the request's
// reading had already taken past the handshake, and takes out of the
// handshake's reply the Server field that Beast always adds (it puts its own
// name there when the decorator leaves none): no other reply of the server
// has one.
class HandedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  HandedSocket(tcp::socket socket, std::string early)
      : socket_(std::move(socket)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          // Early bytes and socket bytes are not mixed in one read, which keeps their order: 10
          // early bytes read into a 4-byte buffer arrive as 4, 4 and 2, and the next read goes to
          // the socket.
          if (early_.empty()) return socket_.async_read_some(into, std::move(handler));
          std::size_t n = asio::buffer_copy(into, asio::buffer(early_));
          early_.erase(0, n);
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          // Posted, not called here: an asynchronous operation must not run its handler inside the
          // call that starts it, where the caller's state may be half set.
          asio::post(ex, [handler = std::move(handler), n]() mutable {
            std::move(handler)(error_code{}, n);
          });
        },
        token, buffers);
  }

  // Until the reply's header is out, its lines go through dropServer and
  // each write reports all it was given as written; a line cut between two
  // writes waits for its end.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          if (headerSent_) return socket_.async_write_some(from, std::move(handler));
          const std::size_t given = asio::buffer_size(from);
          std::string bytes(given, '\0');
          asio::buffer_copy(asio::buffer(bytes), from);
          out_ = dropServer(bytes);
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          auto done = asio::bind_executor(
              ex, [handler = std::move(handler), given](error_code ec, std::size_t) mutable {
                std::move(handler)(ec, ec ? 0 : given);
              });
          if (out_.empty())
            return asio::post(ex, [done = std::move(done)]() mutable { done(error_code{}, 0); });
          asio::async_write(socket_, asio::buffer(out_), std::move(done));
        },
        token, buffers);
  }

 private:
  // What of `bytes` goes out: whole header lines but a Server field, and
  // after the header's end everything.
  std::string dropServer(std::string_view bytes) {
    std::string out;
    while (!bytes.empty() && !headerSent_) {
      const auto end = bytes.find('\n');
      line_.append(bytes.substr(0, end == bytes.npos ? bytes.size() : end + 1));
      bytes.remove_prefix(end == bytes.npos ? bytes.size() : end + 1);
      if (end == bytes.npos) break;
      constexpr std::string_view kServer = "server:";
      if (!EqualFold(std::string_view(line_).substr(0, kServer.size()), kServer)) out += line_;
      headerSent_ = line_ == "\r\n";
      line_.clear();
    }
    out.append(bytes);
    return out;
  }

  tcp::socket socket_;
  std::string early_;
  bool headerSent_ = false;
  std::string line_;  // a header line not yet ended
  std::string out_;   // what the write in progress sends
};

// The closing of the TCP connection, as Beast does it for a plain socket.
[[maybe_unused]] void teardown(beast::role_type role, HandedSocket& s, error_code& ec) {
  websocket::teardown(role, s.Socket(), ec);
}
// Beast finds this and its neighbours by argument-dependent lookup, so they must stay in the
// namespace of HandedSocket; its generic teardown does not compile for a socket type it does not
// know.
template <class Handler>
void async_teardown(beast::role_type role, HandedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.Socket(), std::forward<Handler>(handler));
}
[[maybe_unused]] void beast_close_socket(HandedSocket& s) {
  error_code ec;
  s.Socket().close(ec);
}

// Looks at every occurrence of the field, so a token in a second Connection line counts too.
bool anyToken(const Request& r, std::string_view field, std::string_view token) {
  for (auto value : r.Header.Values(field))
    if (HasToken(value, token)) return true;
  return false;
}

// The one value of a field that must occur once, else nullopt.
std::optional<std::string_view> single(const Request& r, std::string_view field) {
  auto values = r.Header.Values(field);
  if (values.size() != 1) return std::nullopt;
  return TrimBlanks(values.front());
}

class Stream final : public WebSocketStream,
                     public WebSocket,
                     public std::enable_shared_from_this<Stream> {
 public:
  // Moves the handler out of the shared upgrade but leaves the request's fields there for Start,
  // which is separate because shared_from_this() needs an owning shared_ptr first.
  Stream(Core& core, LoopState& loop, tcp::socket socket, std::string early,
         std::shared_ptr<WebSocketUpgrade> upgrade)
      : core_(core),
        loop_(loop),
        ws_(std::move(socket), std::move(early)),
        handler_(std::move(upgrade->Handler)),
        options_(upgrade->Options) {}

  // Covers a stream destroyed without Close(), as when its pending operations are discarded; after
  // Close() this does nothing.
  ~Stream() override { finish(); }

  void Start(const WebSocketUpgrade& request, unsigned version) {
    handshake_.emplace();
    handshake_->method_string(request.Method);
    handshake_->target(request.Target);
    handshake_->version(static_cast<int>(version));
    // The connection answered any 100-continue already.
    for (const auto& [name, value] : request.Header.All())
      if (!EqualFold(name, "Expect")) handshake_->insert(name, value);
    // As every reply of the server carries one.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::date, Time::Now().HttpDate());
    }));
    ws_.auto_fragment(false);
    ws_.read_message_max(options_.MaxMessageBytes);
    // Only the answer to the last ping shows the client reads: a pong
    // sent unasked, or to an older ping, does not.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong || !awaitingPong_ || payload != lastPing_) return;
      awaitingPong_ = false;
      missed_ = 0;
    });
    loop_.Streams.insert(this);
    closeDeadline_ = Clock::now() + options_.CloseTimeout;  // for the 101 to go out
    ws_.async_accept(*handshake_,
                     [self = shared_from_this()](error_code ec) { self->accepted(ec); });
  }

  void Send(std::shared_ptr<const std::string> text) override {
    if (state_ != State::Open || !text) return;
    if (!writing_) return write(std::move(text));
    queued_ += text->size();
    queue_.push_back(std::move(text));
  }

  std::size_t Queued() const override { return queued_; }

  void DropQueued() override {
    queue_.clear();
    queued_ = 0;
  }

  // During the handshake no close frame can be sent, so the socket is just closed. `reason` must
  // fit in 123 bytes: a control frame's 125 less two for the code.
  void Close(std::uint16_t code, std::string_view reason) override {
    if (state_ == State::Handshake) return Close();
    if (state_ != State::Open) return;
    state_ = State::Closing;
    queue_.clear();
    queued_ = 0;
    closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    closeDeadline_ = Clock::now() + options_.CloseTimeout;
    // Otherwise written() sends it once the current message is out; the deadline above covers that
    // wait too.
    if (!writing_) sendClose();
  }

  void StopWhenIdle() override { Close(kCloseGoingAway, "server stopping"); }

  // The state is set first, so completions of the cancelled operations see Closed and return.
  // finish() takes the stream out of loop_.Streams before this returns, so a sweep calling Expire
  // must allow for that.
  void Close() override {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    error_code ec;
    tcp::socket& socket = ws_.next_layer().Socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);  // fails the operations pending
    finish();
  }

  void Expire(Clock::time_point now) override {
    if (state_ == State::Closed) return;
    if (now >= closeDeadline_) return Close();
    if (state_ != State::Open) return;
    // Beast closes by itself on a message too long and on the peer's close
    // frame; the socket's end then waits for the peer only so long.
    if (!ws_.is_open()) {
      closeDeadline_ = now + options_.CloseTimeout;
      state_ = State::Closing;
      return;
    }
    if (writing_ && queued_ > options_.MaxQueuedBytes && now - wrote_ >= options_.StallTimeout)
      return Close(kClosePolicy, "send queue full");
    if (now < nextPing_) return;
    nextPing_ = now + options_.PingInterval;
    if (awaitingPong_ && ++missed_ >= options_.MissedPongs) return Close();
    if (pinging_) {  // the last one still waits behind a message
      awaitingPong_ = true;
      return;
    }
    // Unpredictable, so that a client cannot answer a ping it never read.
    unsigned char nonce[8];
    if (RandomBytes(nonce, sizeof nonce)) return Close();
    lastPing_ =
        Base64::Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    awaitingPong_ = true;
    pinging_ = true;
    ws_.async_ping(websocket::ping_data(lastPing_.data(), lastPing_.size()),
                   [self = shared_from_this()](error_code ec) {
                     self->pinging_ = false;
                     if (ec) self->Close();
                   });
  }

 private:
  // Moves only forward. Send works in Open alone; Closing still reads, to reach the peer's close
  // frame.
  enum class State { Handshake, Open, Closing, Closed };

  void accepted(const error_code& ec) {
    handshake_.reset();
    if (state_ == State::Closed) return;
    // A refused handshake has had Beast's 400 written.
    if (ec) return Close();
    state_ = State::Open;
    closeDeadline_ = Clock::time_point::max();
    nextPing_ = Clock::now() + options_.PingInterval;
    // Called before the first read, so no message can precede it, and with the state already Open,
    // so the handler may send at once.
    handler_->OnOpen(*this);
    if (state_ != State::Closed) read();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  // An error ends the stream: the peer's close (after Beast answered it),
  // the closing handshake done, a message too long (Beast sent 1009), a
  // broken or closed socket.
  void onRead(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return Close();
    // While closing, messages are read and dropped. The view given to the handler points into in_
    // and ends with the call.
    if (state_ == State::Open) {
      auto data = in_.cdata();
      handler_->OnMessage(*this, {static_cast<const char*>(data.data()), data.size()},
                          !ws_.got_text());
    }
    in_.clear();
    in_.shrink_to_fit();  // an idle stream holds no message buffer
    if (state_ != State::Closed) read();
  }

  void write(std::shared_ptr<const std::string> text) {
    writing_ = true;
    wrote_ = Clock::now();  // the last message went out, or none waited
    current_ = std::move(text);
    ws_.text(true);
    ws_.async_write(asio::buffer(*current_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->written(ec);
    });
  }

  void written(const error_code& ec) {
    writing_ = false;
    current_.reset();
    if (state_ == State::Closed) return;
    if (ec) return Close();
    // A Close that came during this write left its frame to be sent here.
    if (state_ == State::Closing) return sendClose();
    if (queue_.empty()) return;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= next->size();
    write(std::move(next));
  }

  // The read pending sees the peer's answer and ends the stream.
  void sendClose() {
    if (closeSent_) return;
    closeSent_ = true;
    ws_.async_close(closeReason_, [self = shared_from_this()](error_code ec) {
      if (ec) self->Close();
    });
  }

  // The place in core_.Open is freed before ClosedWhileStopping runs, so a stop sees the new
  // count. The handler comes last, moved to a local, so the stream drops its reference when
  // OnClosed returns.
  void finish() {
    if (finished_) return;
    finished_ = true;
    loop_.Streams.erase(this);
    queue_.clear();
    core_.Open.fetch_sub(1);
    if (core_.Stopping.load() && core_.ClosedWhileStopping) core_.ClosedWhileStopping();
    if (auto handler = std::move(handler_)) handler->OnClosed();
  }

  Core& core_;
  LoopState& loop_;
  websocket::stream<HandedSocket, false> ws_;
  std::shared_ptr<WebSocketHandler> handler_;
  const WebSocketOptions options_;
  std::optional<beast::http::request<beast::http::empty_body>> handshake_;
  beast::flat_buffer in_;
  std::shared_ptr<const std::string> current_;  // being written
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_ = 0;
  websocket::close_reason closeReason_;
  std::string lastPing_;  // the payload of the last ping sent
  State state_ = State::Handshake;
  bool writing_ = false;
  bool pinging_ = false;
  bool awaitingPong_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
  int missed_ = 0;
  Clock::time_point nextPing_ = Clock::time_point::max();
  Clock::time_point wrote_;  // when the message being written began
  Clock::time_point closeDeadline_ = Clock::time_point::max();
};

}  // namespace

bool UpgradeToWebSocket(ResponseWriter& w, const Request& r,
                        std::shared_ptr<WebSocketHandler> handler, WebSocketOptions options) {
  if (!anyToken(r, "Upgrade", "websocket") || !anyToken(r, "Connection", "upgrade")) {
    w.Header().Set("Upgrade", "websocket");
    WriteError(w, 426, StatusText(426));
    return false;
  }
  // A missing or repeated version gives nullopt, which also differs from "13".
  if (auto version = single(r, "Sec-WebSocket-Version"); version != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    WriteError(w, 426, StatusText(426));
    return false;
  }
  auto key = single(r, "Sec-WebSocket-Key");
  // 16 bytes make 24 base64 characters, but 24 characters can also decode to 17 or 18 bytes, hence
  // the second size check below.
  auto nonce = key && key->size() == 24 ? Base64::Decode(*key) : std::nullopt;
  if (r.Method != "GET" || !r.Header.Has("Host") || !nonce || nonce->size() != 16) {
    WriteError(w, 400, StatusText(400));
    return false;
  }
  // Copies the request's parts, as the handshake is answered only after the handler has returned.
  w.SetUpgrade(std::make_shared<WebSocketUpgrade>(
      WebSocketUpgrade{std::move(handler), options, r.Method, r.Target, r.Header}));
  return true;
}

void StartWebSocketStream(Core& core, LoopState& loop, tcp::socket socket, std::string early,
                          unsigned version, std::shared_ptr<WebSocketUpgrade> upgrade) {
  // This local pointer goes away on return; from then on the pending accept owns the stream.
  auto stream = std::make_shared<Stream>(core, loop, std::move(socket), std::move(early), upgrade);
  stream->Start(*upgrade, version);
}

}  // namespace Platform::Http
