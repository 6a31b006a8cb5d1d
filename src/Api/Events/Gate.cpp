#include "Api/Events/Gate.hpp"

#include <algorithm>
#include <limits>

#include "Platform/Loop.hpp"

namespace Events {

namespace {

// Between questions while commits wait for the standby. A confirmation
// takes about a round trip to it, but every question is a statement on the
// primary, and every release a load of rows: one question a pace apart
// serves all the commits that came meanwhile, so that what each costs the
// primary falls as the post rate grows, for a few milliseconds of delay.
constexpr std::chrono::milliseconds kPollPace{4};
// After a failed question (the database is being reconnected).
constexpr std::chrono::milliseconds kPollFailed{100};

}  // namespace

Gate::Gate(boost::asio::io_context& loop, Release release)
    : loop_(loop), release_(std::move(release)), timer_(loop) {}

void Gate::Hold(Platform::Pg::Lsn end, std::vector<Change> changes) {
  if (stopped_ || changes.empty()) return;
  size_ += changes.size();
  held_.push_back({end, next_++, std::move(changes)});
  if (waiting_ || polling_) return;
  // At a low rate a commit is asked about at once; at a high one, no
  // sooner than a pace after the last question.
  auto since = std::chrono::steady_clock::now() - asked_;
  if (since >= kPollPace)
    poll();
  else
    again(std::chrono::ceil<std::chrono::milliseconds>(kPollPace - since));
}

// A commit left with no change still waits for its turn: the commits after
// it are released in order only once it passes, whatever it holds.
std::vector<Change> Gate::Remove(const std::function<bool(const Change&)>& drop) {
  std::vector<Change> removed;
  for (Held& h : held_) {
    auto kept = std::stable_partition(h.Changes.begin(), h.Changes.end(),
                                      [&](const Change& c) { return !drop(c); });
    removed.insert(removed.end(), std::make_move_iterator(kept),
                   std::make_move_iterator(h.Changes.end()));
    h.Changes.erase(kept, h.Changes.end());
  }
  size_ -= removed.size();
  return removed;
}

Platform::Pg::Lsn Gate::Confirmable(Platform::Pg::Lsn read) {
  if (read > confirmable_ && !stopped_) {
    confirmWanted_ = true;
    if (!waiting_) poll();
  }
  return confirmable_;
}

std::vector<Change> Gate::Clear() {
  ++generation_;
  confirmable_ = 0;  // a new stream, perhaps of a new primary: ask it again
  std::vector<Change> cleared;
  cleared.reserve(size_);
  for (Held& h : held_)
    cleared.insert(cleared.end(), std::make_move_iterator(h.Changes.begin()),
                   std::make_move_iterator(h.Changes.end()));
  held_.clear();
  size_ = 0;
  return cleared;
}

void Gate::Stop() {
  stopped_ = true;
  Clear();
  timer_.cancel();
}

void Gate::again(std::chrono::milliseconds after) {
  waiting_ = true;
  timer_.expires_after(after);
  timer_.async_wait([this](boost::system::error_code ec) {
    waiting_ = false;
    if (!ec) poll();
  });
}

void Gate::poll() {
  if (polling_ || stopped_ || (held_.empty() && !confirmWanted_)) return;
  polling_ = true;
  asked_ = std::chrono::steady_clock::now();
  Platform::Loop::Spawn(loop_, [this] {
    const std::uint64_t generation = generation_;
    const std::uint64_t askedAfter = next_;  // commits held before the question
    auto [state, err] = Database::GetSyncState();
    polling_ = false;
    if (stopped_) return;
    if (err) return again(kPollFailed);
    if (generation == generation_) {
      confirmWanted_ = false;
      confirmable_ =
          state.Configured ? state.Flushed : std::numeric_limits<Platform::Pg::Lsn>::max();
      std::vector<Change> out;
      while (!held_.empty()) {
        const Held& h = held_.front();
        bool passes = state.Configured ? h.End <= state.Flushed : h.Seq < askedAfter;
        if (!passes) break;
        size_ -= h.Changes.size();
        out.insert(out.end(), std::make_move_iterator(held_.front().Changes.begin()),
                   std::make_move_iterator(held_.front().Changes.end()));
        held_.pop_front();
      }
      if (!out.empty()) release_(std::move(out));
      if (stopped_) return;
    }
    if (!held_.empty()) again(kPollPace);
  });
}

}  // namespace Events
