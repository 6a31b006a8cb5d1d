#include "Platform/Pg/Replication.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <utility>

#include "Platform/Pg/Connect.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Platform/Uuid.hpp"

namespace Platform::Pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLastRetry{5000};
// How often the primary hears what was read when it does not ask; well
// inside its wal_sender_timeout (60 s by default).
constexpr std::chrono::seconds kStatusInterval{10};
// Microseconds from the Unix epoch to PostgreSQL's (2000-01-01 UTC).
constexpr std::int64_t kPostgresEpochMicros = 946684800LL * 1000000;

std::uint64_t readInt(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void putInt(std::string& out, std::uint64_t v, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A slot name no other process picks: temporary slots share one namespace
// per cluster.
std::string freshSlotName() {
  auto [id, err] = Uuid::NewRandom();
  std::string name = "quorvel_events_";
  for (char c : id.String())
    if (c != '-') name += c;
  return name;
}

std::string quotedIdentifier(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

class StreamImpl final : public ReplicationStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(asio::io_context& loop, ConnectParams params, std::string publication,
             ReplicationEvents events, std::chrono::seconds connectTimeout, Liveness liveness)
      : params_(std::move(params)),
        publication_(std::move(publication)),
        events_(std::move(events)),
        connectTimeout_(connectTimeout),
        liveness_(liveness),
        socket_(loop),
        connectTimer_(loop),
        retry_(loop),
        statusTimer_(loop),
        pingTimer_(loop),
        hosts_(params_) {}

  ~StreamImpl() override { drop(); }

  void Stop() override {
    state_ = State::Stopped;
    ++epoch_;
    connectTimer_.cancel();
    retry_.cancel();
    statusTimer_.cancel();
    pingTimer_.cancel();
    drop();
  }

  bool Up() const override { return state_ == State::Streaming; }

  // A round of attempts, over every host once (detail::HostList).
  void connect() {
    if (state_ == State::Stopped) return;
    hosts_.NewRound();
    attempt();
  }

 private:
  enum class State { Down, Connecting, MakingSlot, Starting, Streaming, Stopped };

  void attempt() {
    state_ = State::Connecting;
    ++epoch_;
    conn_ = hosts_.Start(params_);
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD)
      return lost(ErrorText(nullptr, conn_));
    armHostTimer();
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
    if (status == PGRES_POLLING_OK) return makeSlot();
    if (hosts_.Moved(conn_)) armHostTimer();
    bind();  // the descriptor may change while libpq tries a host's addresses
    if (!socket_.is_open()) return lost(ErrorText(nullptr, conn_));
    wait(status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write,
         [this] { poll(PQconnectPoll(conn_)); });
  }

  // Making the slot waits for the transactions running now to end; from
  // its consistent point on, every commit is decoded.
  void makeSlot() {
    connectTimer_.cancel();
    PQsetNoticeReceiver(conn_, detail::IgnoreNotice, nullptr);
    if (PQsetnonblocking(conn_, 1) != 0) return lost(ErrorText(nullptr, conn_));
    bind();
    slot_ = freshSlotName();
    send(State::MakingSlot,
         "CREATE_REPLICATION_SLOT " + quotedIdentifier(slot_) +
             " TEMPORARY LOGICAL pgoutput (SNAPSHOT 'nothing')");
  }

  void startStreaming() {
    send(State::Starting, "START_REPLICATION SLOT " + quotedIdentifier(slot_) +
                              " LOGICAL 0/0 (proto_version '1', publication_names '" +
                              quotedIdentifier(publication_) + "')");
  }

  void send(State next, const std::string& command) {
    if (PQsendQuery(conn_, command.c_str()) != 1) return lost(ErrorText(nullptr, conn_));
    state_ = next;
    flush();
  }

  // What the socket did not take goes as it drains.
  void flush() {
    int left = PQflush(conn_);
    if (left < 0) return lost(ErrorText(nullptr, conn_));
    if (left > 0) {
      if (!writing_) {
        writing_ = true;
        wait(asio::posix::descriptor_base::wait_write, [this] {
          writing_ = false;
          flush();
        });
      }
      return;
    }
    if (!reading_) waitRead();
  }

  void waitRead() {
    reading_ = true;
    wait(asio::posix::descriptor_base::wait_read, [this] {
      reading_ = false;
      readable();
    });
  }

  void readable() {
    if (PQconsumeInput(conn_) != 1) return lost(ErrorText(nullptr, conn_));
    if (state_ == State::MakingSlot || state_ == State::Starting) {
      if (!commandDone()) return;
    }
    if (state_ == State::Streaming && !drain()) return;
    if (state_ == State::Stopped || state_ == State::Down) return;
    if (PQstatus(conn_) == CONNECTION_BAD) return lost(ErrorText(nullptr, conn_));
    if (!reading_) waitRead();
  }

  // The answers of the command sent; false when the stream was lost.
  bool commandDone() {
    while (PQisBusy(conn_) == 0) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) {
        if (state_ != State::MakingSlot) {
          lost("the replication stream did not start");
          return false;
        }
        startStreaming();  // the slot is made
        return state_ != State::Down;
      }
      const auto status = PQresultStatus(result);
      std::string why = ErrorText(result, conn_);
      PQclear(result);
      if (status == PGRES_COPY_BOTH && state_ == State::Starting) {
        state_ = State::Streaming;
        backoff_ = std::chrono::milliseconds(0);
        reported_ = false;
        decoder_ = PgoutputDecoder();
        read_ = statusSent_ = 0;
        scheduleStatus();
        asked_ = false;
        heardAtPing_ = heard_;
        schedulePing(liveness_.PingInterval);
        if (events_.Streaming) events_.Streaming();
        return state_ == State::Streaming;
      }
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        lost(why);
        return false;
      }
    }
    return true;
  }

  // Every copy message that arrived; false when the stream was lost.
  bool drain() {
    for (;;) {
      char* buffer = nullptr;
      int size = PQgetCopyData(conn_, &buffer, 1);
      if (size == 0) break;
      if (size < 0) {  // the copy ended: its result says why
        std::string why = ErrorText(nullptr, conn_);
        if (PGresult* r = PQgetResult(conn_)) {
          if (PQresultStatus(r) == PGRES_FATAL_ERROR) why = ErrorText(r, conn_);
          PQclear(r);
        }
        lost(why.empty() ? std::string("the replication stream ended") : why);
        return false;
      }
      std::string_view message(buffer, static_cast<std::size_t>(size));
      bool ok = onCopyData(message);
      PQfreemem(buffer);
      if (!ok || state_ != State::Streaming) return false;
    }
    return true;
  }

  bool onCopyData(std::string_view m) {
    ++heard_;
    constexpr std::size_t kDataHeader = 1 + 8 + 8 + 8;
    constexpr std::size_t kKeepalive = 1 + 8 + 8 + 1;
    if (!m.empty() && m[0] == 'w' && m.size() >= kDataHeader) {
      auto outcome = decoder_.Feed(m.substr(kDataHeader));
      if (!outcome.Surprise.empty() && events_.Surprised) {
        events_.Surprised(outcome.Surprise);
        if (state_ != State::Streaming) return false;
      }
      if (outcome.Committed) {
        read_ = std::max(read_, outcome.Committed->EndLsn);
        if (events_.Committed) events_.Committed(std::move(*outcome.Committed));
      }
      return true;
    }
    if (!m.empty() && m[0] == 'k' && m.size() >= kKeepalive) {
      // Between transactions, all the primary has sent is read.
      if (!decoder_.InTransaction()) read_ = std::max<Lsn>(read_, readInt(m, 1, 8));
      if (m[kKeepalive - 1] != 0) return sendStatus();
      return true;
    }
    if (events_.Surprised) events_.Surprised("a copy message of unknown kind");
    return state_ == State::Streaming;
  }

  // What a status update says was written, flushed and applied: what was
  // read, as far as the owner allows. The slot keeps nothing before it.
  Lsn reportable() const {
    return events_.Confirmable ? std::min(read_, events_.Confirmable(read_)) : read_;
  }

  // A standby status update of reportable(). With `reply`, the primary
  // answers at once (a keepalive message).
  bool sendStatus(bool reply = false) {
    const Lsn at = reportable();
    std::string m = "r";
    putInt(m, at, 8);
    putInt(m, at, 8);
    putInt(m, at, 8);
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    putInt(m, static_cast<std::uint64_t>(now - kPostgresEpochMicros), 8);
    putInt(m, reply ? 1 : 0, 1);
    if (PQputCopyData(conn_, m.data(), static_cast<int>(m.size())) != 1) {
      lost(ErrorText(nullptr, conn_));
      return false;
    }
    statusSent_ = at;
    flush();
    return state_ == State::Streaming;
  }

  void scheduleStatus() {
    statusTimer_.expires_after(kStatusInterval);
    statusTimer_.async_wait([self = shared_from_this(), epoch = epoch_](error_code ec) {
      if (ec || self->epoch_ != epoch || self->state_ != State::Streaming) return;
      if (self->reportable() != self->statusSent_ && !self->sendStatus()) return;
      self->scheduleStatus();
    });
  }

  // Nothing heard for a ping interval: the primary is asked for a reply,
  // and with none within the answer time-out the stream counts as lost.
  void schedulePing(std::chrono::milliseconds after) {
    pingTimer_.expires_after(after);
    pingTimer_.async_wait([self = shared_from_this(), epoch = epoch_](error_code ec) {
      if (ec || self->epoch_ != epoch || self->state_ != State::Streaming) return;
      self->pinged();
    });
  }

  void pinged() {
    if (heard_ != heardAtPing_) {
      heardAtPing_ = heard_;
      asked_ = false;
      return schedulePing(liveness_.PingInterval);
    }
    if (asked_) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(liveness_.AnswerTimeout);
      return lost("no answer from the database within " + std::to_string(seconds.count()) + "s");
    }
    asked_ = true;
    if (!sendStatus(true)) return;
    schedulePing(liveness_.AnswerTimeout);
  }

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
    if (fd < 0) return;
    error_code ec;
    socket_.assign(fd, ec);
  }

  // libpq owns the descriptor: the loop only stops watching it.
  void unbind() {
    if (socket_.is_open()) socket_.release();
    reading_ = writing_ = false;
  }

  void drop() {
    unbind();
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }

  void lost(const std::string& why) {
    if (state_ == State::Stopped) return;
    ++epoch_;
    connectTimer_.cancel();
    statusTimer_.cancel();
    pingTimer_.cancel();
    drop();
    state_ = State::Down;
    if (!reported_) {
      reported_ = true;
      if (events_.Lost) events_.Lost(why);
      if (state_ == State::Stopped) return;
    }
    backoff_ = backoff_.count() == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->state_ == State::Down) self->connect();
    });
  }

  const ConnectParams params_;
  const std::string publication_;
  ReplicationEvents events_;
  const std::chrono::seconds connectTimeout_;
  const Liveness liveness_;
  PGconn* conn_ = nullptr;
  asio::posix::stream_descriptor socket_;
  asio::steady_timer connectTimer_;
  asio::steady_timer retry_;
  asio::steady_timer statusTimer_;
  asio::steady_timer pingTimer_;
  State state_ = State::Down;
  std::uint64_t epoch_ = 0;  // late callbacks of an earlier connection do nothing
  std::chrono::milliseconds backoff_{0};
  bool reported_ = false;  // the outage going on has been reported
  bool reading_ = false, writing_ = false;  // a wait of that kind is armed
  detail::HostList hosts_;  // of params_
  std::string slot_;
  PgoutputDecoder decoder_;
  Lsn read_ = 0;     // all before it is handed over or of no interest
  Lsn statusSent_ = 0;  // what the last status update said
  std::uint64_t heard_ = 0;        // copy messages received
  std::uint64_t heardAtPing_ = 0;  // heard_ when the ping timer last looked
  bool asked_ = false;             // a reply was asked for and has not come
};

}  // namespace

std::shared_ptr<ReplicationStream> ReplicationStream::Start(
    asio::io_context& loop, ConnectParams params, std::string publication, std::string application,
    ReplicationEvents events, std::chrono::seconds connectTimeout, Liveness liveness) {
  params.Values.emplace_back("replication", "database");
  params.Values.emplace_back("application_name", std::move(application));
  detail::AddConnectOptions(params, connectTimeout, liveness);
  auto stream = std::make_shared<StreamImpl>(loop, std::move(params), std::move(publication),
                                             std::move(events), connectTimeout, liveness);
  stream->connect();
  return stream;
}

}  // namespace Platform::Pg
