// A pipe's connecting: its rounds of attempts over the hosts, and its
// reconnection after a loss (Pipe.hpp).
#include <algorithm>
#include <utility>

#include "Platform/Pg/Connect.hpp"
#include "Platform/Pg/Pipe.hpp"

namespace Platform::Pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

}  // namespace

// --- Connecting -----------------------------------------------------------

// A round of attempts that ends connected, or failed once every host was
// tried.
void Pipe::connect() {
  hosts_.NewRound();
  startAttempt();
}

void Pipe::startAttempt() {
  setState(State::Connecting);
  ++epoch_;
  conn_ = hosts_.Start(config_->Params);
  if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD)
    return connectFailed(ErrorText(nullptr, conn_));
  armHostTimer();
  pollConnect(PGRES_POLLING_WRITING);
}

void Pipe::armHostTimer() {
  connectTimer_.expires_after(hosts_.Share(config_->Options.ConnectTimeout));
  connectTimer_.async_wait([self = shared_from_this(), epoch = epoch_](error_code ec) {
    if (!ec && self->epoch_ == epoch && self->state_ == State::Connecting) self->hostTimedOut();
  });
}

// Hosts of this round left: the next attempt starts after the one that did
// not answer.
void Pipe::hostTimedOut() {
  if (!hosts_.TimedOut()) return connectFailed("timeout expired");
  unbindSocket();
  PQfinish(conn_);
  conn_ = nullptr;
  startAttempt();
}

void Pipe::pollConnect(PostgresPollingStatusType status) {
  if (status == PGRES_POLLING_OK) return connected();
  if (status == PGRES_POLLING_FAILED) return connectFailed(ErrorText(nullptr, conn_));
  if (hosts_.Moved(conn_)) armHostTimer();
  // The descriptor may change while libpq tries the addresses of a host.
  bindSocket();
  if (!socket_.is_open()) return connectFailed(ErrorText(nullptr, conn_));
  auto wait = status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                              : asio::posix::descriptor_base::wait_write;
  socket_.async_wait(wait, [self = shared_from_this(), epoch = epoch_](error_code ec) {
    if (self->epoch_ != epoch || self->state_ != State::Connecting) return;
    if (ec) return self->connectFailed(ec.message());
    self->pollConnect(PQconnectPoll(self->conn_));
  });
}

void Pipe::connected() {
  connectTimer_.cancel();
  waitDeadline_.cancel();
  if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1)
    return connectFailed(ErrorText(nullptr, conn_));
  PQsetNoticeReceiver(conn_, onNotice, this);
  bindSocket();
  setState(State::Up);
  corked_ = false;
  canCork_ = true;
  backoff_ = std::chrono::milliseconds(0);
  waitOverdue();  // sent now, they would end the new connection at once
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (Segment* s : waiting) {
    if (state_ != State::Up) {  // lost while sending
      waiting_.push_back(s);
      continue;
    }
    send(*s);
  }
  if (state_ != State::Up) return;
  waitRead();
  sentAtPing_ = sent_;
  armPing();
}

void Pipe::connectFailed(const std::string& why) {
  GlobalStats().ConnectFailures.Add();
  connectTimer_.cancel();
  unbindSocket();
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  setState(State::Down);
  ++epoch_;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (Segment* s : waiting) {
    s->Failure = why;
    finish(*s);
  }
  // Without anyone waiting, the next segment tries again at once; after a
  // lost connection, and always on a loop that counts for readiness, the
  // background attempts go on until one succeeds.
  if (backoff_.count() != 0 || (link_ && link_->Counted)) scheduleReconnect();
}

// Everything pending fails with `why`; the connection is made again in the
// background, soon, so that the next requests find it ready.
void Pipe::broken(const std::string& why, bool lost) {
  if (state_ == State::Closed) return;
  if (lost && state_ == State::Up) GlobalStats().Broken.Add();
  ++epoch_;
  connectTimer_.cancel();
  deadline_.cancel();
  deadlineArmed_ = false;
  pingTimer_.cancel();
  unbindSocket();
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  setState(State::Down);
  prepared_.clear();
  auto inFlight = std::move(inFlight_);
  auto waiting = std::move(waiting_);
  inFlight_.clear();
  waiting_.clear();
  for (auto* list : {&inFlight, &waiting}) {
    for (Segment* s : *list) {
      if (s->Failure.empty()) s->Failure = why;
      finish(*s);
    }
  }
  preparations_.clear();
  scheduleReconnect();
}

void Pipe::scheduleReconnect() {
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  reconnect_.expires_after(backoff_);
  reconnect_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->state_ != State::Down) return;
    self->connect();  // a failed attempt schedules the next (connectFailed)
  });
}

}  // namespace Platform::Pg
