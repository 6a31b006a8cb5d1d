#include "Platform/Pg/Pipe.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "Platform/Log.hpp"
#include "Platform/Pg/Connect.hpp"

namespace Platform::Pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Results may come this much later than the database's own statement
// time-out before the connection counts as lost.
constexpr std::chrono::seconds kOverdueMargin{5};

// The one notice acted on: the database cancelled a commit's wait for its
// synchronous standby (a cancel request, a terminated backend). The commit
// stands locally but was never confirmed by the standby, so a failover may
// lose it; the server must not report it as done. The routine's name is not
// translated, unlike the message.
constexpr std::string_view kSyncWaitRoutine = "SyncRepWaitForLSN";

}  // namespace

// Other notices carry nothing the server acts on; a warning is counted and
// logged, since the database writes it to its own log too. Called by libpq
// while it reads results; the segment being read is the first in flight,
// and a commit's notice comes before that segment's sync point.
void Pipe::onNotice(void* arg, const PGresult* notice) {
  auto* self = static_cast<Pipe*>(arg);
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && std::string_view(severity) == "WARNING") {
    GlobalStats().Warnings.Add();
    Log::Print("database notice: " + ErrorText(notice, nullptr));
  }
  const char* routine = PQresultErrorField(notice, PG_DIAG_SOURCE_FUNCTION);
  if (routine == nullptr || routine != kSyncWaitRoutine || self->inFlight_.empty()) return;
  Segment& s = *self->inFlight_.front();
  if (s.Statements == nullptr || !s.Prepares.empty() || !s.Failure.empty()) return;
  s.FailedAt = std::min(s.Next, s.Statements->size() - 1);
  s.Failure =
      "the commit was not confirmed by a synchronous standby: " + ErrorText(notice, nullptr);
}

Pipe::Pipe(asio::io_context& loop, std::shared_ptr<const Pool::Config> config,
           std::shared_ptr<LoopLink> link)
    : loop_(loop),
      config_(std::move(config)),
      link_(std::move(link)),
      socket_(loop),
      connectTimer_(loop),
      deadline_(loop),
      waitDeadline_(loop),
      pingTimer_(loop),
      reconnect_(loop),
      hosts_(config_->Params) {}

Pipe::~Pipe() {
  setState(State::Closed);
  unbindSocket();
  if (conn_ != nullptr) PQfinish(conn_);
}

void Pipe::bindSocket() {
  unbindSocket();
  int fd = PQsocket(conn_);
  if (fd < 0) return;
  error_code ec;
  socket_.assign(fd, ec);
}

// libpq owns the descriptor: the loop only stops watching it.
void Pipe::unbindSocket() {
  if (socket_.is_open()) socket_.release();
  reading_ = writing_ = false;
}

void Pipe::setState(State next) {
  const bool wasUp = state_ == State::Up, up = next == State::Up;
  // A connection counts in the gauges from its first attempt until closed.
  auto gauge = [](State s) -> std::atomic<std::int64_t>& {
    auto& stats = GlobalStats();
    return s == State::Up ? stats.Up : s == State::Connecting ? stats.Connecting : stats.Down;
  };
  if (counted_) gauge(state_).fetch_sub(1, std::memory_order_relaxed);
  counted_ = next != State::Closed && (counted_ || next != State::Down);
  if (counted_) gauge(next).fetch_add(1, std::memory_order_relaxed);
  state_ = next;
  if (!link_ || wasUp == up) return;
  const bool counted = link_->Counted;
  if (up && link_->Up++ == 0 && counted)
    link_->Config.LoopsDown.fetch_sub(1, std::memory_order_relaxed);
  if (!up && --link_->Up == 0 && counted)
    link_->Config.LoopsDown.fetch_add(1, std::memory_order_relaxed);
}

void Pipe::Submit(Segment& segment) {
  switch (state_) {
    case State::Up: return send(segment);
    case State::Connecting:
      segment.Due = std::chrono::steady_clock::now() + overdueAfter();
      waiting_.push_back(&segment);
      return armWaitDeadline();
    case State::Down:
      segment.Due = std::chrono::steady_clock::now() + overdueAfter();
      waiting_.push_back(&segment);
      armWaitDeadline();
      reconnect_.cancel();
      return connect();
    case State::Closed: segment.Failure = "database is closing"; return finish(segment);
  }
}

void Pipe::Start() {
  if (state_ != State::Down) return;
  reconnect_.cancel();
  connect();
}

void Pipe::Close(const std::string& why) {
  if (state_ == State::Closed) return;
  broken(why, false);
  reconnect_.cancel();
  waitDeadline_.cancel();
  pingTimer_.cancel();
  setState(State::Closed);
}

// --- Sending --------------------------------------------------------------

void Pipe::sendPrepare(const std::string& sql, const std::string& name) {
  auto prep = std::make_unique<Segment>();
  prep->Prepares = sql;
  prep->Sent = std::chrono::steady_clock::now();
  prep->Due = prep->Sent + overdueAfter();
  if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr) != 1 ||
      PQpipelineSync(conn_) != 1) {
    prepared_.erase(sql);
    return;  // the send of the segment itself reports the failure
  }
  inFlight_.push_back(prep.get());
  preparations_.push_back(std::move(prep));
}

// Preparations go first, each behind its own sync point: a sync inside a
// segment would split it.
void Pipe::prepareNew(const Segment& segment) {
  for (const auto& s : *segment.Statements) {
    if (prepared_.size() >= detail::kMaxPrepared || prepared_.find(s.Sql) != prepared_.end())
      continue;
    std::string sql(s.Sql);
    std::string name = "q" + std::to_string(prepared_.size() + 1);
    prepared_.emplace(sql, Prepared{name, {}});
    sendPrepare(sql, name);
  }
}

void Pipe::send(Segment& segment) {
  const auto& statements = *segment.Statements;
  segment.Results.clear();
  segment.Results.resize(statements.size());
  segment.Next = 0;
  segment.SyncsLeft = segment.SyncBefore != 0 ? 2 : 1;
  cork();
  prepareNew(segment);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    if (i != 0 && i == segment.SyncBefore && PQpipelineSync(conn_) != 1) {
      inFlight_.push_back(&segment);
      return broken(ErrorText(nullptr, conn_));
    }
    auto it = prepared_.find(s.Sql);
    std::vector<const char*> values;
    values.reserve(s.Arguments->size());
    for (const auto& p : *s.Arguments) values.push_back(p.Text ? p.Text->c_str() : nullptr);
    int n = static_cast<int>(values.size());
    int format = static_cast<int>(segment.ResultFormat);
    int sent;
    if (it != prepared_.end() && it->second.Failure.empty()) {
      sent = PQsendQueryPrepared(conn_, it->second.Name.c_str(), n, values.data(), nullptr, nullptr,
                                 format);
    } else {
      std::string sql(s.Sql);
      sent = PQsendQueryParams(conn_, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr,
                               format);
    }
    if (sent != 1) {
      inFlight_.push_back(&segment);
      return broken(ErrorText(nullptr, conn_));
    }
  }
  segment.Sent = std::chrono::steady_clock::now();
  if (segment.Due == std::chrono::steady_clock::time_point{})
    segment.Due = segment.Sent + overdueAfter();
  ++sent_;
  inFlight_.push_back(&segment);
  if (PQpipelineSync(conn_) != 1) return broken(ErrorText(nullptr, conn_));
  armDeadline();
  flush();
}

// libpq 15 sends at every sync point. Segments that coroutines of one loop
// turn submit are held in the socket while the turn lasts and go out
// together, so the database wakes once for them rather than for each.
void Pipe::cork() {
  if (corked_ || !canCork_) return;
  int one = 1;
  if (::setsockopt(PQsocket(conn_), IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0) {
    canCork_ = false;  // not TCP (a Unix socket sends at once anyway)
    return;
  }
  corked_ = true;
  asio::post(loop_, [self = shared_from_this(), epoch = epoch_] {
    if (self->epoch_ != epoch || !self->corked_) return;
    self->corked_ = false;
    int zero = 0;
    ::setsockopt(PQsocket(self->conn_), IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
  });
}

// PQpipelineSync has sent what the socket took; the rest goes as the socket
// drains.
void Pipe::flush() {
  if (state_ != State::Up || writing_) return;
  int left = PQflush(conn_);
  if (left < 0) return broken(ErrorText(nullptr, conn_));
  if (left == 0) return;
  writing_ = true;
  socket_.async_wait(asio::posix::descriptor_base::wait_write,
                     [self = shared_from_this(), epoch = epoch_](error_code ec) {
                       if (self->epoch_ != epoch) return;
                       self->writing_ = false;
                       if (ec) return self->broken(ec.message());
                       self->flush();
                     });
}

// --- Receiving ------------------------------------------------------------

// Watched also while idle: a connection the database ended shows as
// readable, and is replaced before anyone needs it.
void Pipe::waitRead() {
  if (reading_ || state_ != State::Up) return;
  reading_ = true;
  socket_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this(), epoch = epoch_](error_code ec) {
                       if (self->epoch_ != epoch) return;
                       self->reading_ = false;
                       if (ec) return self->broken(ec.message());
                       self->onReadable();
                     });
}

// The coroutines of the segments answered resume here, once the
// connection is watched again: one of them may send on it, or close it.
// Resumed at once rather than through the loop, the request goes on in
// this turn of the loop, without a turn more.
void Pipe::onReadable() {
  Answered answered;
  if (PQconsumeInput(conn_) != 1) {
    broken(ErrorText(nullptr, conn_));
  } else {
    drain(answered);
    if (state_ == State::Up && PQstatus(conn_) == CONNECTION_BAD) {
      broken(ErrorText(nullptr, conn_));
    } else if (state_ == State::Up) {
      // libpq may hold more to send once the server has read what came before.
      flush();
      waitRead();
    }
  }
  for (Segment* s : answered) {
    s->Finished = true;
    if (!s->Failure.empty()) GlobalStats().FailedSegments.Add();
    // The segment belongs to the coroutine, which may end it as it goes on.
    if (auto done = std::move(s->Done)) std::move(done)();
  }
}

void Pipe::drain(Answered& answered) {
  bool endedOne = false;
  while (state_ == State::Up && !inFlight_.empty() && PQisBusy(conn_) == 0) {
    if (PQstatus(conn_) == CONNECTION_BAD) return broken(ErrorText(nullptr, conn_));
    Segment& s = *inFlight_.front();
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) {  // the end of one statement's results
      // Twice in a row means libpq has nothing pending, which cannot be
      // while segments are: the connection lost its place.
      if (endedOne) return broken("the database connection fell out of step");
      endedOne = true;
      ++s.Next;
      continue;
    }
    endedOne = false;
    Result result(raw);
    auto status = PQresultStatus(raw);
    if (status == PGRES_PIPELINE_SYNC) {
      if (--s.SyncsLeft > 0) continue;  // the segment's first part ended
      inFlight_.pop_front();
      if (!s.Prepares.empty() || s.Statements == nullptr) {  // the connection's own
        std::erase_if(preparations_, [&](const auto& p) { return p.get() == &s; });
        continue;
      }
      GlobalStats().Statements.Add(s.Statements->size());
      GlobalStats().RoundTrips.Observe(std::chrono::steady_clock::now() - s.Sent);
      answered.push_back(&s);
      continue;
    }
    if (!s.Prepares.empty()) {
      // A statement that does not prepare (bad SQL) runs unnamed from now
      // on, so that its own execution reports the error.
      if (status != PGRES_COMMAND_OK) {
        if (auto it = prepared_.find(s.Prepares); it != prepared_.end())
          it->second.Failure = ErrorText(raw, conn_);
      }
      continue;
    }
    if (s.Next >= s.Results.size()) continue;
    if (!detail::Succeeded(raw) && s.Failure.empty()) {
      s.FailedAt = s.Next;
      s.Failure = ErrorText(raw, conn_);
      // Executed under a name whose preparation failed: that failure is
      // the statement's own error.
      const auto& sql = (*s.Statements)[s.Next].Sql;
      if (auto it = prepared_.find(sql); it != prepared_.end() && !it->second.Failure.empty())
        s.Failure = it->second.Failure;
    }
    s.Results[s.Next] = std::move(result);
  }
  if (inFlight_.empty()) {
    deadline_.cancel();
    deadlineArmed_ = false;
  }
}

void Pipe::finish(Segment& segment) {
  segment.Finished = true;
  if (!segment.Failure.empty()) GlobalStats().FailedSegments.Add();
  if (segment.Done)
    asio::post(loop_, [done = std::move(segment.Done)]() mutable { std::move(done)(); });
}

// --- Deadline -------------------------------------------------------------

// The database cancels a statement past its time-out and answers; no
// answer by then and a margin, or by the answer time-out if that is
// sooner, means the database hangs or its host is cut off.
std::chrono::steady_clock::duration Pipe::overdueAfter() const {
  const auto& options = config_->Options;
  return std::min<std::chrono::steady_clock::duration>(options.StatementTimeout + kOverdueMargin,
                                                       options.Health.AnswerTimeout);
}

std::string Pipe::overdueText() const {
  const auto& options = config_->Options;
  auto bound = options.StatementTimeout + kOverdueMargin <= options.Health.AnswerTimeout
                   ? options.StatementTimeout
                   : options.Health.AnswerTimeout;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
  return "no answer from the database within " + std::to_string(seconds.count()) + "s";
}

void Pipe::armDeadline() {
  if (deadlineArmed_ || inFlight_.empty()) return;
  deadlineArmed_ = true;
  deadline_.expires_at(inFlight_.front()->Due);
  deadline_.async_wait([self = shared_from_this(), epoch = epoch_](error_code ec) {
    if (ec || self->epoch_ != epoch) return;
    self->deadlineArmed_ = false;
    if (self->inFlight_.empty()) return;
    if (std::chrono::steady_clock::now() >= self->inFlight_.front()->Due)
      return self->broken(self->overdueText());
    self->armDeadline();
  });
}

// Segments waiting for the connection to be made have the same deadline as
// those sent: a request never waits longer for an attempt that hangs.
void Pipe::armWaitDeadline() {
  if (waitDeadlineArmed_ || waiting_.empty()) return;
  waitDeadlineArmed_ = true;
  waitDeadline_.expires_at(waiting_.front()->Due);
  // Also woken when cancelled: whatever came to wait meanwhile is looked at.
  waitDeadline_.async_wait([self = shared_from_this()](error_code) {
    self->waitDeadlineArmed_ = false;
    if (self->state_ == State::Up || self->state_ == State::Closed) return;
    self->waitOverdue();
    self->armWaitDeadline();
  });
}

void Pipe::waitOverdue() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Segment*> overdue;
  std::erase_if(waiting_, [&](Segment* s) {
    if (s->Due > now) return false;
    overdue.push_back(s);
    return true;
  });
  for (Segment* s : overdue) {
    s->Failure = overdueText();
    finish(*s);
  }
}

// An idle connection asks for an answer now and then: only an answer shows
// that the database still works. Not on a thread's private loop, which
// runs only while the thread calls the pool: a ping's answer would wait
// unread, past its deadline, until the next call.
void Pipe::armPing() {
  if (!link_ || !link_->Counted) return;
  pingTimer_.expires_after(config_->Options.Health.PingInterval);
  pingTimer_.async_wait([self = shared_from_this(), epoch = epoch_](error_code ec) {
    if (ec || self->epoch_ != epoch || self->state_ != State::Up) return;
    if (self->sent_ == self->sentAtPing_ && self->inFlight_.empty()) self->ping();
    if (self->state_ != State::Up) return;
    self->sentAtPing_ = self->sent_;
    self->armPing();
  });
}

// A sync point alone: the database answers it with nothing but its end.
void Pipe::ping() {
  auto check = std::make_unique<Segment>();
  check->Sent = std::chrono::steady_clock::now();
  check->Due = check->Sent + overdueAfter();
  if (PQpipelineSync(conn_) != 1) return broken(ErrorText(nullptr, conn_));
  inFlight_.push_back(check.get());
  preparations_.push_back(std::move(check));
  armDeadline();
  flush();
}

}  // namespace Platform::Pg
