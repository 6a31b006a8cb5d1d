// One libpq connection in non-blocking pipeline mode, driven by the event
// loop it belongs to. Everything here runs on that loop's thread.
//
// Segments (a store operation's statements) are sent as they come, each
// closed by its own sync point, so that an error skips only the rest of its
// own segment. Results come back in the order sent and go to the segment at
// the head of the queue; a segment whose results came resumes its coroutine
// at once, once the connection has taken in what it read (a segment that
// fails otherwise resumes it through the loop). A statement is prepared the
// first time the connection sees it, in a segment of its own, so a failure
// elsewhere can never skip the preparation that later segments rely on.
//
// The connection is made when the first segment arrives, and again in the
// background after it is lost. Losing it fails every segment pending on it
// with the error; so does a segment whose results are overdue, which also
// drops the connection, since results arrive in order and nothing after it
// could be answered. A connection of a counted loop (LoopLink) with nothing
// sent for the pool's ping interval sends an empty round trip (a sync point
// alone), under the same deadline: a database that hangs is found on an
// idle connection too, and the loop stops counting as ready. A segment
// that waits for its connection to be made fails when its deadline passes,
// and the attempt goes on. A commit the database reports as done locally
// but not confirmed by its synchronous standby (its wait was cancelled)
// fails its segment too: with the standby, the commit may be lost.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Loop.hpp"
#include "Platform/Pg/Connect.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Platform/Pg/Pool.hpp"
#include "Platform/Pg/Stats.hpp"

namespace Platform::Pg {

// The connections of one pool on one loop: how many are up; when none is,
// a counted loop counts in the pool's LoopsDown. Counted loops are those
// that run on their own (not a thread's private loop): their connections
// are made again in the background whenever they are down. Only on that
// loop's thread.
struct LoopLink {
  LoopLink(const Pool::Config& c, bool counted) : Config(c), Counted(counted) {}
  const Pool::Config& Config;
  const bool Counted;
  int Up = 0;
};

// One segment on its way: filled by the connection, owned by the waiting
// coroutine.
struct Segment {
  const std::vector<Statement>* Statements = nullptr;
  Format ResultFormat = Format::Binary;
  std::vector<Result> Results;
  std::string Failure;  // empty on success
  std::size_t FailedAt = 0;
  // When not 0, a second sync point goes before this statement: what
  // follows it runs even after a failure before it.
  std::size_t SyncBefore = 0;
  Loop::Resume Done;
  // The connection's own state of the segment.
  std::size_t Next = 0;  // the statement whose results come next
  int SyncsLeft = 1;
  std::chrono::steady_clock::time_point Sent;
  // When it fails unanswered; set when it is first handed to a connection.
  std::chrono::steady_clock::time_point Due;
  std::string Prepares;  // for a preparation: the statement text
  bool Finished = false;
};

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(boost::asio::io_context& loop, std::shared_ptr<const Pool::Config> config,
       std::shared_ptr<LoopLink> link = nullptr);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Takes the segment; its Done runs once it finished.
  // Not from inside a coroutine's own stack frame of Submit's caller: the
  // caller suspends first (Loop::Suspend) and hands the segment over here.
  void Submit(Segment& segment);
  // Connects now when down, with nothing waiting.
  void Start();
  // Segments sent or waiting to be.
  std::size_t Load() const { return inFlight_.size() + waiting_.size(); }
  bool Connected() const { return state_ == State::Up; }
  LoopLink& Link() const { return *link_; }
  // Fails everything pending with `why` and closes the connection for good.
  void Close(const std::string& why);

 private:
  enum class State { Down, Connecting, Up, Closed };

  // Every change of state_ goes through here, for the loop's count of
  // connections up.
  void setState(State next);

  void connect();
  void startAttempt();
  void pollConnect(PostgresPollingStatusType status);
  void armHostTimer();
  void hostTimedOut();
  static void onNotice(void* self, const PGresult* notice);
  void connected();
  void connectFailed(const std::string& why);
  // `lost`: the connection failed, rather than being closed on purpose.
  void broken(const std::string& why, bool lost = true);
  void scheduleReconnect();
  void bindSocket();
  void unbindSocket();

  void send(Segment& segment);
  void prepareNew(const Segment& segment);
  void sendPrepare(const std::string& sql, const std::string& name);
  void cork();
  void flush();
  void waitRead();
  // The segments one read answered: a few, kept off the heap.
  using Answered = boost::container::small_vector<Segment*, 8>;
  void onReadable();
  void drain(Answered& answered);
  void finish(Segment& segment);
  void armDeadline();
  void armWaitDeadline();
  void waitOverdue();
  void armPing();
  void ping();
  std::chrono::steady_clock::duration overdueAfter() const;
  std::string overdueText() const;

  // Text of a prepared statement's failure, when its preparation failed.
  struct Prepared {
    std::string Name;
    std::string Failure;
  };
  // Looked up by the statement's text without a copy.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const {
      return std::hash<std::string_view>{}(sql);
    }
  };

  boost::asio::io_context& loop_;
  std::shared_ptr<const Pool::Config> config_;
  std::shared_ptr<LoopLink> link_;
  PGconn* conn_ = nullptr;
  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer connectTimer_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer waitDeadline_;  // of segments waiting for the connection
  boost::asio::steady_timer pingTimer_;
  boost::asio::steady_timer reconnect_;
  State state_ = State::Down;
  bool counted_ = false;     // in GlobalStats' gauges
  std::uint64_t epoch_ = 0;  // counts connections, so late callbacks of old ones do nothing
  bool reading_ = false;
  bool writing_ = false;
  bool deadlineArmed_ = false;
  bool waitDeadlineArmed_ = false;
  std::uint64_t sent_ = 0;        // segments sent on this connection
  std::uint64_t sentAtPing_ = 0;  // sent_ when the ping timer last looked
  bool corked_ = false;
  bool canCork_ = true;
  std::chrono::milliseconds backoff_{0};
  detail::HostList hosts_;  // of config_->Params
  std::deque<Segment*> inFlight_;
  std::deque<Segment*> waiting_;
  std::deque<std::unique_ptr<Segment>> preparations_;  // and pings: the connection's own
  std::unordered_map<std::string, Prepared, SqlHash, std::equal_to<>> prepared_;
};

}  // namespace Platform::Pg
