/*
 * Drives a thread pool through its two ways in: Run blocks the caller and hands back the task's
 * result or exception, while Post queues a task without waiting for it. Destroying the pool
 * finishes what was posted, so the tests that use Post close the pool's scope before they read
 * their counters.
 */
#include "Platform/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, RunReturnsTheResultFromAPoolThread) {
  Platform::ThreadPool pool(2);
  auto caller = std::this_thread::get_id();
  auto where = pool.Run([] { return std::this_thread::get_id(); });
  EXPECT_NE(where, caller);
  auto owned = pool.Run([p = std::make_unique<int>(41)] { return *p + 1; });  // move-only
  EXPECT_EQ(owned, 42);
  std::string text = "abc";
  // Without the explicit return type the lambda would return a copy; equal addresses show that Run
  // passes the reference through.
  std::string& same = pool.Run([&]() -> std::string& { return text; });
  EXPECT_EQ(&same, &text);
}

TEST(ThreadPool, RunPassesExceptionsToTheCaller) {
  Platform::ThreadPool pool(1);
  EXPECT_THROW(pool.Run([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(pool.Run([] { return 7; }), 7);  // the thread survived
}

TEST(ThreadPool, RunInsideThePoolDoesNotWaitForItself) {
  Platform::ThreadPool pool(1);
  // With its only thread busy, a nested Run could only complete inline.
  int value = pool.Run([&] { return pool.Run([] { return 5; }) + 1; });
  EXPECT_EQ(value, 6);
}

TEST(ThreadPool, ThreadsRunTasksConcurrently) {
  constexpr int kThreads = 4;
  // These are declared outside the pool's scope because the tasks hold references to them until
  // the pool's destructor has finished.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int together = 0;
  std::set<std::thread::id> threads;
  {
    Platform::ThreadPool pool(kThreads);
    // Each task waits until all are running at once.
    for (int i = 0; i < kThreads; ++i) {
      pool.Post([&] {
        std::unique_lock lock(mutex);
        ++inside;
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        // The limit turns a pool with too few threads into a failure instead of a hang. With three
        // threads, the first task to time out is not counted, so together stays below four.
        if (changed.wait_for(lock, 10s, [&] { return inside == kThreads; })) ++together;
      });
    }
  }
  EXPECT_EQ(together, kThreads);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads));
}

TEST(ThreadPool, DestructorRunsEveryPostedTask) {
  std::atomic<int> ran = 0;
  {
    Platform::ThreadPool pool(2);
    for (int i = 0; i < 100; ++i)
      pool.Post([&] {
        // Slows the tasks down so that many are still queued when the pool is destroyed.
        std::this_thread::sleep_for(100us);
        ++ran;
      });
    pool.Post([] { throw std::runtime_error("a failing task is logged, not fatal"); });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
