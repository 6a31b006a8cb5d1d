// Holds each commit's changes until the commit stands on two hosts.
//
// PostgreSQL decodes a commit as soon as the primary has flushed it, which
// under synchronous replication is before the synchronous standby confirms
// it and before its writer has its reply. A commit shown then could be lost
// by a failover, and be seen before its writer could know of it. So the
// gate asks the primary how far its synchronous standbys have flushed
// (Database::GetSyncState), only while something waits, and lets commits
// through in their order once that passed their end. Where no synchronous
// standby is configured, a commit passes once one answer that began after
// it came says so.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "Database/Notices.hpp"

namespace Events {

// What a commit brings to the streams: a notice of a row, or, in place of
// the notices of one key or user that were dropped for their number, the
// resync of the streams that follow it (Resync set; Notice names the key or
// user), or of every stream (All set too).
struct Change {
  Database::Notice Notice;
  bool Resync = false;
  bool All = false;  // the resync of every stream, in place of all that waited
};

class Gate {
 public:
  using Release = std::function<void(std::vector<Change>)>;

  // On `loop`, which runs every call and every release.
  Gate(boost::asio::io_context& loop, Release release);

  void Hold(Platform::Pg::Lsn end, std::vector<Change> changes);
  // Takes out the changes for which `drop` is true, and returns them.
  std::vector<Change> Remove(const std::function<bool(const Change&)>& drop);
  // Forgets what waits, and returns it: its stream was lost, and its
  // streams resync.
  std::vector<Change> Clear();
  void Stop();
  // Changes waiting.
  std::size_t Size() const { return size_; }
  // How far the hub's stream may say it has flushed, having read up to
  // `read`: no further than the primary's synchronous standbys (physical
  // ones) had flushed at the last answer, all of it where none is
  // configured, nothing before the first answer since the stream was made.
  // So the stream, counted as a synchronous standby itself, never lets a
  // commit be acknowledged that no second host holds. Asks again, for the
  // next status update, while `read` is ahead of the answer.
  Platform::Pg::Lsn Confirmable(Platform::Pg::Lsn read);

 private:
  struct Held {
    Platform::Pg::Lsn End = 0;
    std::uint64_t Seq = 0;  // order of arrival
    std::vector<Change> Changes;
  };

  void poll();
  void again(std::chrono::milliseconds after);

  boost::asio::io_context& loop_;
  Release release_;
  boost::asio::steady_timer timer_;
  std::deque<Held> held_;
  std::size_t size_ = 0;
  std::uint64_t next_ = 0;        // Seq of the next commit held
  std::uint64_t generation_ = 0;  // counts Clear()
  std::chrono::steady_clock::time_point asked_;  // when the last question began
  bool polling_ = false, waiting_ = false, stopped_ = false;
  Platform::Pg::Lsn confirmable_ = 0;  // from the last answer
  bool confirmWanted_ = false;         // a status update waits for an answer
};

}  // namespace Events
