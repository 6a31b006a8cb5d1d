// A task run again and again on a thread of its own, a fixed time apart,
// until it is stopped.
//
// The task runs as a coroutine on the thread's loop (Loop::RunHere), and
// the loop keeps running between runs: what a run leaves on it, such as
// the database connections it took, is kept up meanwhile, so a connection
// lost between runs is made again at once rather than at the next run.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace Platform {

class PeriodicTask {
 public:
  // Starts the thread: `task` runs each time `period` has passed since its
  // last run ended, the first time one period from now. An exception
  // escaping `task` is logged and the next run goes ahead.
  PeriodicTask(std::chrono::steady_clock::duration period, std::function<void()> task);
  // Stops: wakes the thread at once, waits for a run in progress to end.
  ~PeriodicTask();

  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  void run(std::stop_token stop);

  const std::chrono::steady_clock::duration period_;
  const std::function<void()> task_;
  std::jthread thread_;  // last: it stops and joins before the rest goes
};

}  // namespace Platform
