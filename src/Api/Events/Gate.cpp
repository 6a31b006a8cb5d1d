#include "Api/Events/Gate.hpp"

#include "Platform/Loop.hpp"

namespace Events {

namespace {

// Between answers while commits wait for the standby: a confirmation takes
// about a round trip to it.
constexpr std::chrono::milliseconds kPollAgain{1};
// After a failed question (the database is being reconnected).
constexpr std::chrono::milliseconds kPollFailed{100};

}  // namespace

Gate::Gate(boost::asio::io_context& loop, Release release)
    : loop_(loop), release_(std::move(release)), timer_(loop) {}

void Gate::Hold(Platform::Pg::Lsn end, std::vector<Database::Notice> notices) {
  if (stopped_ || notices.empty()) return;
  size_ += notices.size();
  held_.push_back({end, next_++, std::move(notices)});
  if (!waiting_) poll();
}

void Gate::Clear() {
  ++generation_;
  held_.clear();
  size_ = 0;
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
  if (polling_ || stopped_ || held_.empty()) return;
  polling_ = true;
  Platform::Loop::Spawn(loop_, [this] {
    const std::uint64_t generation = generation_;
    const std::uint64_t askedAfter = next_;  // commits held before the question
    auto [state, err] = Database::GetSyncState();
    polling_ = false;
    if (stopped_) return;
    if (err) return again(kPollFailed);
    if (generation == generation_) {
      std::vector<Database::Notice> out;
      while (!held_.empty()) {
        const Held& h = held_.front();
        bool passes = state.Configured ? h.End <= state.Flushed : h.Seq < askedAfter;
        if (!passes) break;
        size_ -= h.Notices.size();
        out.insert(out.end(), std::make_move_iterator(held_.front().Notices.begin()),
                   std::make_move_iterator(held_.front().Notices.end()));
        held_.pop_front();
      }
      if (!out.empty()) release_(std::move(out));
      if (stopped_) return;
    }
    if (!held_.empty()) again(kPollAgain);
  });
}

}  // namespace Events
