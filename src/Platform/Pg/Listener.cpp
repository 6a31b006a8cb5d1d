/*
 * Drives one libpq connection through a state machine on an Asio event loop. Start makes the
 * object and connects; socket waits then carry it from connecting through sending LISTEN to
 * reading notifications, each step arming the next wait. A failure on the way ends in lost(),
 * which drops the connection and sets a retry timer that begins again from connect(). The state
 * and an epoch counter, raised on each attempt, loss and stop, tell a late callback to do nothing.
 */
#include "Platform/Pg/Listener.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <utility>

#include "Platform/Pg/Connect.hpp"
#include "Platform/Pg/Pg.hpp"

namespace Platform::Pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLastRetry{2000};

// Pending waits hold a shared pointer to the object, so it runs on after the owner lets go of its
// own; Stop() is what ends it.
class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(asio::io_context& loop, ConnectParams params, std::string listenSql,
               ListenerEvents events, std::chrono::seconds connectTimeout)
      : params_(std::move(params)),
        listenSql_(std::move(listenSql)),
        events_(std::move(events)),
        connectTimeout_(connectTimeout),
        socket_(loop),
        connectTimer_(loop),
        retry_(loop),
        hosts_(params_) {}

  ~ListenerImpl() override { drop(); }

  void Stop() override {
    state_ = State::Stopped;
    ++epoch_;
    connectTimer_.cancel();
    retry_.cancel();
    drop();
  }

  bool Up() const override { return state_ == State::Up; }

  // A round of attempts, over every host once (detail::HostList).
  void connect() {
    if (state_ == State::Stopped) return;
    hosts_.NewRound();
    attempt();
  }

 private:
  enum class State { Down, Connecting, Subscribing, Up, Stopped };

  void attempt() {
    state_ = State::Connecting;
    ++epoch_;
    conn_ = hosts_.Start(params_);
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD)
      return lost(ErrorText(nullptr, conn_));
    armHostTimer();
    // libpq wants a fresh attempt treated as if the last poll had asked for writing, so
    // PQconnectPoll first runs once the socket is writable.
    poll(PGRES_POLLING_WRITING);
  }

  void armHostTimer() {
    connectTimer_.expires_after(hosts_.Share(connectTimeout_));
    connectTimer_.async_wait([self = shared_from_this(), epoch = epoch_](error_code ec) {
      if (ec || self->epoch_ != epoch || self->state_ != State::Connecting) return;
      if (!self->hosts_.TimedOut()) return self->lost("timeout expired");
      self->drop();
      self->attempt();  // with the host after the one that did not answer
    });
  }

  void poll(PostgresPollingStatusType status) {
    if (status == PGRES_POLLING_FAILED) return lost(ErrorText(nullptr, conn_));
    if (status == PGRES_POLLING_OK) return subscribe();
    if (hosts_.Moved(conn_)) armHostTimer();
    bind();  // the descriptor may change while libpq tries a host's addresses
    if (!socket_.is_open()) return lost(ErrorText(nullptr, conn_));
    wait(status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write,
         [this] { poll(PQconnectPoll(conn_)); });
  }

  void subscribe() {
    connectTimer_.cancel();
    PQsetNoticeReceiver(conn_, detail::IgnoreNotice, nullptr);
    if (PQsetnonblocking(conn_, 1) != 0 || PQsendQuery(conn_, listenSql_.c_str()) != 1)
      return lost(ErrorText(nullptr, conn_));
    // A host timer handler queued before the cancel now finds a state other than Connecting and
    // returns.
    state_ = State::Subscribing;
    bind();
    flush();
  }

  // The LISTEN statement is small; what the socket did not take goes as it
  // drains.
  void flush() {
    int left = PQflush(conn_);
    if (left < 0) return lost(ErrorText(nullptr, conn_));
    if (left > 0) return wait(asio::posix::descriptor_base::wait_write, [this] { flush(); });
    waitRead();
  }

  void waitRead() {
    wait(asio::posix::descriptor_base::wait_read, [this] { readable(); });
  }

  void readable() {
    if (PQconsumeInput(conn_) != 1) return lost(ErrorText(nullptr, conn_));
    // PQisBusy at 0 means PQgetResult will not block the loop. A null result after the command's
    // own ends the statement, and only then does the state become Up.
    while (state_ == State::Subscribing && PQisBusy(conn_) == 0) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) {
        state_ = State::Up;
        backoff_ = std::chrono::milliseconds(0);
        reported_ = false;
        if (events_.Listening) events_.Listening();
        break;
      }
      const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      std::string why = ok ? std::string() : ErrorText(result, conn_);
      PQclear(result);
      if (!ok) return lost(why);
    }
    // The Listening handler may have called Stop(), which leaves conn_ null.
    if (state_ == State::Stopped) return;
    std::vector<std::string> payloads;
    while (PGnotify* n = PQnotifies(conn_)) {
      payloads.emplace_back(n->extra);
      PQfreemem(n);
    }
    if (!payloads.empty() && events_.Notified) {
      events_.Notified(std::move(payloads));
      if (state_ == State::Stopped) return;
    }
    // Asked after the hand-out, so payloads already read reach the owner even when the connection
    // has ended.
    if (PQstatus(conn_) == CONNECTION_BAD) return lost(ErrorText(nullptr, conn_));
    waitRead();
  }

  // A bare `this` in `next` stays valid because the handler holds `self` beside it. The epoch is
  // compared before the error code: a wait cancelled by drop() must not count as a new loss.
  template <class F>
  void wait(asio::posix::descriptor_base::wait_type type, F next) {
    socket_.async_wait(type, [self = shared_from_this(), epoch = epoch_, next](error_code ec) {
      if (self->epoch_ != epoch || self->state_ == State::Stopped) return;
      if (ec) return self->lost(ec.message());
      next();
    });
  }

  void bind() {
    unbind();
    int fd = PQsocket(conn_);
    // Leaves the socket closed, which poll() reports as a loss.
    if (fd < 0) return;
    error_code ec;
    socket_.assign(fd, ec);
  }

  // libpq owns the descriptor: the loop only stops watching it.
  void unbind() {
    if (socket_.is_open()) socket_.release();
  }

  void drop() {
    // Unbinding comes first: PQfinish closes the descriptor, and the loop would otherwise go on
    // watching a number the system may give to another file.
    unbind();
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }

  void lost(const std::string& why) {
    if (state_ == State::Stopped) return;
    ++epoch_;
    connectTimer_.cancel();
    drop();
    state_ = State::Down;
    if (!reported_) {
      reported_ = true;
      if (events_.Lost) events_.Lost(why);
      // The owner may stop the listener from within Lost; going on would arm the retry timer
      // again.
      if (state_ == State::Stopped) return;
    }
    // Zero means this is the first loss since the start or since LISTEN last held. The waits go
    // 50, 100, 200 and so on to 1600 ms, then 2000 instead of 3200.
    backoff_ = backoff_.count() == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->state_ == State::Down) self->connect();
    });
  }

  const ConnectParams params_;
  const std::string listenSql_;
  ListenerEvents events_;
  const std::chrono::seconds connectTimeout_;
  PGconn* conn_ = nullptr;
  asio::posix::stream_descriptor socket_;
  asio::steady_timer connectTimer_;
  asio::steady_timer retry_;
  State state_ = State::Down;
  std::uint64_t epoch_ = 0;  // late callbacks of an earlier connection do nothing
  std::chrono::milliseconds backoff_{0};
  bool reported_ = false;  // the outage going on has been reported
  detail::HostList hosts_;  // of params_
};

}  // namespace

std::shared_ptr<Listener> Listener::Start(asio::io_context& loop, ConnectParams params,
                                          std::string channel, std::string application,
                                          ListenerEvents events,
                                          std::chrono::seconds connectTimeout) {
  // A quoted identifier: "" inside stands for one ".
  std::string sql = "LISTEN \"";
  // A channel a"b gives LISTEN "a""b".
  for (char c : channel) sql += c == '"' ? std::string("\"\"") : std::string(1, c);
  sql += "\"";
  params.Values.emplace_back("application_name", std::move(application));
  detail::AddConnectOptions(params, connectTimeout);
  auto listener = std::make_shared<ListenerImpl>(loop, std::move(params), std::move(sql),
                                                 std::move(events), connectTimeout);
  // Not done in the constructor, because shared_from_this works only once a shared_ptr owns the
  // object.
  listener->connect();
  return listener;
}

}  // namespace Platform::Pg
