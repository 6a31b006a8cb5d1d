/*
 * Workers sleep on one condition variable, take tasks from the front of a queue guarded by one
 * mutex, and run them with that mutex released. The destructor sets the stop flag, yet a worker
 * leaves only once the queue is empty.
 */
#include "Platform/ThreadPool.hpp"

#include <exception>
#include <string>

#include "Platform/Log.hpp"

namespace Platform {

namespace {
thread_local const ThreadPool* currentPool = nullptr;
}  // namespace

bool ThreadPool::OnPoolThread() const {
  return currentPool == this;
}

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker between testing its condition and falling asleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::enqueue(std::unique_ptr<TaskBase> task) {
  // Counted before the task becomes visible, or a quick worker could subtract first and wrap the
  // unsigned count.
  pending_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadPool::work() {
  currentPool = this;
  for (;;) {
    std::unique_ptr<TaskBase> task;
    {
      std::unique_lock lock(mutex_);
      idle_.fetch_add(1, std::memory_order_relaxed);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      idle_.fetch_sub(1, std::memory_order_relaxed);
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task->Call();
    } catch (const std::exception& e) {
      Log::Print(std::string("threadpool: task failed: ") + e.what());
    } catch (...) {
      Log::Print("threadpool: task failed with an unknown exception");
    }
    pending_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace Platform
