/*
 * Alternates an interruptible wait of one period with a call of the task on the object's own
 * thread, so runs never overlap; the destructor ends the loop through the thread's stop token.
 */
#include "Platform/PeriodicTask.hpp"

#include <exception>
#include <string>
#include <utility>

#include "Platform/Log.hpp"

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
  for (;;) {
    {
      // Nothing but a stop ends the wait early.
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, stop, period_, [] { return false; });
    }
    // A stop requested while the task runs is seen here too, as the next wait then returns at
    // once.
    if (stop.stop_requested()) return;
    try {
      task_();
    } catch (const std::exception& e) {
      Log::Print(std::string("periodic task failed: ") + e.what());
    } catch (...) {
      Log::Print("periodic task failed");
    }
  }
}

}  // namespace Platform
