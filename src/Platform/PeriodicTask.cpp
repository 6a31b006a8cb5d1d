#include "Platform/PeriodicTask.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/detail/exception.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "Platform/Log.hpp"
#include "Platform/Loop.hpp"

namespace Platform {

PeriodicTask::PeriodicTask(std::chrono::steady_clock::duration period, std::function<void()> task)
    : period_(period),
      task_(std::move(task)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

PeriodicTask::~PeriodicTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::run(std::stop_token stop) {
  Loop::RunHere([&] {
    boost::asio::io_context& loop = *Loop::Current();
    // Shared with the stop's wake-up, which may come after the last run.
    auto timer = std::make_shared<boost::asio::steady_timer>(loop);
    // Nothing but a stop ends the wait early; a stop during a run ends the
    // loop after it.
    std::stop_callback wake(
        stop, [&loop, timer] { boost::asio::post(loop, [timer] { timer->cancel(); }); });
    while (!stop.stop_requested()) {
      timer->expires_after(period_);
      Loop::Suspend([&](Loop::Resume resume) {
        timer->async_wait([resume = std::move(resume)](boost::system::error_code) mutable {
          std::move(resume)();
        });
      });
      if (stop.stop_requested()) return;
      try {
        task_();
      } catch (const boost::context::detail::forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        Log::Print(std::string("periodic task failed: ") + e.what());
      } catch (...) {
        Log::Print("periodic task failed");
      }
    }
  });
}

}  // namespace Platform
