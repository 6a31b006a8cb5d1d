// A fixed set of threads fed by one queue. The HTTP server runs its handlers
// on one; password hashing runs on another, so a burst of logins cannot
// starve other requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Platform {

class ThreadPool {
 public:
  // Starts `threads` threads (at least one).
  explicit ThreadPool(std::size_t threads);
  // Runs every task already posted, then joins the threads.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t Size() const { return threads_.size(); }
  // Whether a thread waits for work now.
  bool HasIdleThread() const { return idle_.load(std::memory_order_relaxed) > 0; }
  // Tasks posted and not yet finished.
  std::size_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  // Whether the calling thread is one of this pool's.
  bool OnPoolThread() const;

  // Queues `fn` to run on a pool thread and returns at once. An exception
  // escaping `fn` is logged and the thread goes on with the next task.
  template <class F>
  void Post(F&& fn) {
    enqueue(std::make_unique<Task<std::decay_t<F>>>(std::forward<F>(fn)));
  }

  // Runs `fn` on a pool thread, waits for it and returns its result; an
  // exception from `fn` reaches the caller as if it had called `fn` itself.
  // Called from a thread of this pool, `fn` runs inline: waiting for a free
  // thread from inside the pool could wait forever.
  template <class F>
  std::invoke_result_t<F&> Run(F&& fn) {
    if (OnPoolThread()) return fn();
    std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(fn));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }

 private:
  struct TaskBase {
    virtual ~TaskBase() = default;
    virtual void Call() = 0;
  };
  template <class F>
  struct Task final : TaskBase {
    explicit Task(F&& f) : fn(std::move(f)) {}
    explicit Task(const F& f) : fn(f) {}
    void Call() override { fn(); }
    F fn;
  };

  void enqueue(std::unique_ptr<TaskBase> task);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<TaskBase>> queue_;
  bool stopping_ = false;
  std::atomic<std::size_t> idle_{0};
  std::atomic<std::size_t> pending_{0};
  std::vector<std::thread> threads_;
};

}  // namespace Platform
