#include "Platform/Pg/Multiplexer.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace Platform::Pg {

namespace {

// A one-time event one thread waits for, on a futex of the process's own.
// The waiter sleeps at once (an answer takes far longer than a spin would
// last) and is woken only when it sleeps.
class Signal {
 public:
  void Wait() {
    std::uint32_t state = kPending;
    state_.compare_exchange_strong(state, kSleeping, std::memory_order_acquire);
    while (state != kSet) {
      futex(FUTEX_WAIT_PRIVATE, kSleeping);
      state = state_.load(std::memory_order_acquire);
    }
  }
  void Post() {
    if (state_.exchange(kSet, std::memory_order_release) == kSleeping) futex(FUTEX_WAKE_PRIVATE, 1);
  }

 private:
  static constexpr std::uint32_t kPending = 0, kSleeping = 1, kSet = 2;
  void futex(int op, std::uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), op, value, nullptr, nullptr, 0);
  }
  std::atomic<std::uint32_t> state_{kPending};
};

// One caller's statement. Shared between the caller and the lane, so the
// lane may still signal it while the caller already returns.
struct Job {
  Job(std::string_view s, const Params& p, Format f) : sql(s), params(&p), format(f) {}
  std::string_view sql;
  const Params* params;
  Format format;
  PGresult* result = nullptr;  // owned by the caller once done
  std::string failure;         // the error text; empty on success
  Signal done;
};
using JobPtr = std::shared_ptr<Job>;

struct SqlHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};

constexpr std::string_view kClosing = "database is closing";

}  // namespace

// One shared connection and the thread that drives it: it sends every
// statement waiting for it at once, behind one sync, and hands each caller
// its answer as the answers arrive.
class Multiplexer::Lane {
 public:
  explicit Lane(ConnectParams params) : params_(std::move(params)) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "db-shared");
      run();
    });
  }

  ~Lane() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    signal();
    thread_.join();
    if (conn_ != nullptr) PQfinish(conn_);
    if (wake_ >= 0) ::close(wake_);
  }

  std::size_t Load() const { return load_.load(std::memory_order_relaxed); }

  // Runs the job; its result or failure is in it on return.
  void Run(const JobPtr& job) {
    load_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    // Only a lane about to sleep needs waking; a busy one takes the queue
    // on its next round.
    if (sleeping_.exchange(false)) signal();
    job->done.Wait();
  }

 private:
  // A statement sent and not yet answered, or (job empty) the sync that
  // ends a batch.
  struct Sent {
    JobPtr job;
    PGresult* result = nullptr;
  };

  void signal() {
    std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  bool queued() {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || stop_;
  }

  void run() {
    std::vector<JobPtr> batch;
    for (;;) {
      batch.swap(retry_);
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        for (auto& job : queue_) batch.push_back(std::move(job));
        queue_.clear();
        stopping = stop_;
      }
      if (stopping) {
        for (auto& job : batch) complete(job, nullptr, std::string(kClosing));
        failInFlight(std::string(kClosing));
        return;
      }
      if (!batch.empty()) send(batch);
      batch.clear();
      if (!retry_.empty()) continue;
      wait();
    }
  }

  // Sends the batch behind one sync, connecting first when needed.
  void send(std::vector<JobPtr>& batch) {
    if (conn_ == nullptr && !connect(batch)) return;
    prepareNew(batch);
    if (conn_ == nullptr) {  // broke while preparing: the batch never went out
      retry_.insert(retry_.end(), batch.begin(), batch.end());
      return;
    }
    for (auto& job : batch) {
      values_.clear();
      for (const auto& p : *job->params) values_.push_back(p.Text ? p.Text->c_str() : nullptr);
      const int n = static_cast<int>(values_.size());
      const int format = static_cast<int>(job->format);
      int sent;
      if (auto it = prepared_.find(job->sql); it != prepared_.end()) {
        sent = PQsendQueryPrepared(conn_, it->second.c_str(), n, values_.data(), nullptr, nullptr,
                                   format);
      } else {
        // Not preparable (bad text, or the cache is full): it runs unnamed
        // and reports its own error.
        std::string sql(job->sql);
        sent = PQsendQueryParams(conn_, sql.c_str(), n, nullptr, values_.data(), nullptr, nullptr,
                                 format);
      }
      if (sent != 1) {
        complete(job, nullptr, ErrorText(nullptr, conn_));
        continue;
      }
      inFlight_.push_back({job});
    }
    if (PQpipelineSync(conn_) != 1) return broken();
    inFlight_.push_back({});
  }

  bool connect(std::vector<JobPtr>& batch) {
    PGconn* conn = Connect(params_);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 1) != 0 ||
        PQenterPipelineMode(conn) != 1) {
      std::string text = ErrorText(nullptr, conn);
      PQfinish(conn);
      for (auto& job : batch) complete(job, nullptr, text);
      batch.clear();
      return false;
    }
    conn_ = conn;
    prepared_.clear();
    return true;
  }

  // Prepares the statements new to this connection. That needs the
  // connection out of pipeline mode, so what is in flight is answered
  // first; statement texts are few, so this is rare.
  void prepareNew(const std::vector<JobPtr>& batch) {
    std::vector<std::string_view> fresh;
    for (const auto& job : batch)
      if (!prepared_.contains(job->sql) &&
          std::find(fresh.begin(), fresh.end(), job->sql) == fresh.end() &&
          prepared_.size() + fresh.size() < detail::kMaxPrepared)
        fresh.push_back(job->sql);
    if (fresh.empty()) return;
    while (!inFlight_.empty())
      if (!pump()) return;
    PQexitPipelineMode(conn_);
    PQsetnonblocking(conn_, 0);
    for (auto sql : fresh) {
      std::string key(sql);
      std::string name = "q" + std::to_string(prepared_.size() + 1);
      PGresult* prep = PQprepare(conn_, name.c_str(), key.c_str(), 0, nullptr);
      if (PQresultStatus(prep) == PGRES_COMMAND_OK)
        prepared_.emplace(std::move(key), std::move(name));
      PQclear(prep);
    }
    if (PQstatus(conn_) != CONNECTION_OK || PQsetnonblocking(conn_, 1) != 0 ||
        PQenterPipelineMode(conn_) != 1)
      broken();
  }

  // Waits for new statements, and for answers while any are in flight.
  void wait() {
    int flushed = 0;
    if (conn_ != nullptr && !inFlight_.empty()) {
      flushed = PQflush(conn_);
      if (flushed < 0) return broken();
    }
    bool work = queued();
    if (!work) {
      sleeping_.store(true);
      work = queued();  // came before the flag was seen
    }
    // The connection is watched while idle too: what arrives then is the
    // database ending it, which is noticed before a statement is lost on it.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (conn_ != nullptr) {
      fds[1] = {PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      count = 2;
    }
    int n = ::poll(fds, count, work ? 0 : -1);
    sleeping_.store(false);
    if (n <= 0) return;
    if (fds[0].revents != 0) {
      std::uint64_t value;
      while (::read(wake_, &value, sizeof value) < 0 && errno == EINTR) {
      }
    }
    if (count == 2 && fds[1].revents != 0) {
      if (inFlight_.empty()) return lost();
      if (PQconsumeInput(conn_) != 1) return broken();
      collect();
    }
  }

  // The database ended the idle connection: the next statement connects
  // anew.
  void lost() {
    PQfinish(conn_);
    conn_ = nullptr;
  }

  // Waits for the connection alone; false when it broke.
  bool pump() {
    int flushed = PQflush(conn_);
    if (flushed < 0) {
      broken();
      return false;
    }
    pollfd fd{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) {
      broken();
      return false;
    }
    if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn_) != 1) {
      broken();
      return false;
    }
    collect();
    return true;
  }

  // Hands out every answer that has arrived. A statement aborted by an
  // earlier error of its batch did not run: it goes out again.
  void collect() {
    while (!inFlight_.empty() && PQisBusy(conn_) == 0) {
      Sent& front = inFlight_.front();
      PGresult* r = PQgetResult(conn_);
      if (!front.job) {  // the batch's sync
        if (r == nullptr) return broken();
        PQclear(r);
        inFlight_.pop_front();
        continue;
      }
      if (r != nullptr) {
        if (front.result == nullptr)
          front.result = r;
        else
          PQclear(r);
        continue;
      }
      // The end of this statement's answers.
      JobPtr job = std::move(front.job);
      PGresult* result = front.result;
      inFlight_.pop_front();
      if (result != nullptr && PQresultStatus(result) == PGRES_PIPELINE_ABORTED) {
        PQclear(result);
        retry_.push_back(std::move(job));
        continue;
      }
      std::string failure = detail::Succeeded(result) ? std::string() : ErrorText(result, conn_);
      complete(job, result, std::move(failure));
    }
  }

  void complete(const JobPtr& job, PGresult* result, std::string failure) {
    job->result = result;
    job->failure = std::move(failure);
    load_.fetch_sub(1, std::memory_order_relaxed);
    job->done.Post();
  }

  void failInFlight(const std::string& text) {
    for (auto& sent : inFlight_) {
      if (sent.result != nullptr) PQclear(sent.result);
      if (sent.job) complete(sent.job, nullptr, text);
    }
    inFlight_.clear();
  }

  // The connection failed: what is in flight fails with its error, and the
  // next statement connects anew. Statements waiting to be sent again never
  // ran, so they go out on the new connection.
  void broken() {
    failInFlight(ErrorText(nullptr, conn_));
    PQfinish(conn_);
    conn_ = nullptr;
  }

  const ConnectParams params_;
  // The lane thread's own state.
  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string, SqlHash, std::equal_to<>> prepared_;
  std::deque<Sent> inFlight_;
  std::vector<JobPtr> retry_;
  std::vector<const char*> values_;
  // Shared with callers.
  std::mutex mutex_;
  std::vector<JobPtr> queue_;
  bool stop_ = false;
  std::atomic<bool> sleeping_{false};
  std::atomic<std::size_t> load_{0};
  int wake_ = -1;
  std::thread thread_;
};

Multiplexer::Multiplexer(ConnectParams params, std::size_t connections) {
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i)
    lanes_.push_back(std::make_unique<Lane>(params));
}

Multiplexer::~Multiplexer() = default;

std::pair<Result, Error> Multiplexer::Exec(std::string_view sql, const Params& params,
                                           Format format, const std::source_location& where) {
  auto start = std::chrono::steady_clock::now();
  // The least busy connection, the first of equals: an idle database
  // process answers faster when it was busy a moment ago.
  const std::size_t count = lanes_.size();
  Lane* lane = lanes_[0].get();
  for (std::size_t i = 1; i < count && lane->Load() > 0; ++i)
    if (lanes_[i]->Load() < lane->Load()) lane = lanes_[i].get();
  auto job = std::make_shared<Job>(sql, params, format);
  running_.fetch_add(1, std::memory_order_relaxed);
  lane->Run(job);
  running_.fetch_sub(1, std::memory_order_relaxed);
  double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return detail::Outcome(Result(job->result), std::move(job->failure), elapsed, where, sql,
                         params);
}

}  // namespace Platform::Pg
