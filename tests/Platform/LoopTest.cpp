// Work offloaded from a loop to a pool, and closing that loop while some of
// it is still in progress or waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Loop.hpp"
#include "Platform/ThreadPool.hpp"

namespace {

using namespace std::chrono_literals;
namespace Loop = Platform::Loop;

TEST(Loop, OffloadRunsOnThePoolAndHandsResultAndFailureBack) {
  Platform::ThreadPool pool(1);
  boost::asio::io_context loop{1};
  Loop::Running running(loop);
  std::thread::id ranOn;
  std::string failure;
  Loop::Spawn(loop, [&] {
    Loop::Offload(pool, [&] { ranOn = std::this_thread::get_id(); });
    try {
      Loop::Offload(pool, [] { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  auto busy = boost::asio::make_work_guard(loop);
  std::thread stopper([&] {
    while (Loop::Live(loop) != 0) std::this_thread::sleep_for(1ms);
    busy.reset();
  });
  loop.run();
  stopper.join();
  Loop::Close(loop);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_NE(ranOn, std::thread::id{});
  EXPECT_EQ(failure, "disk full");
}

// Close returns only once the work in progress has handed its result back,
// and work still queued behind it is skipped: its coroutine gets an
// exception instead of a result nobody waits for.
TEST(Loop, CloseWaitsForWorkInProgressAndSkipsWorkNotStarted) {
  Platform::ThreadPool pool(1);  // one thread: the second task queues
  boost::asio::io_context loop{1};
  std::promise<void> firstStarted, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> closeReturnedBeforeFirstEnded{false};
  std::atomic<bool> secondRan{false};
  std::atomic<bool> secondSkipped{false};

  std::thread loopThread([&] {
    Loop::Running running(loop);
    auto busy = boost::asio::make_work_guard(loop);
    std::atomic<int> left{2};
    Loop::Spawn(loop, [&] {
      Loop::Offload(pool, [&] {
        firstStarted.set_value();
        released.wait();
        closeReturnedBeforeFirstEnded = closeReturned.load();
      });
      if (--left == 0) busy.reset();
    });
    Loop::Spawn(loop, [&] {
      try {
        Loop::Offload(pool, [&] { secondRan = true; });
      } catch (const std::runtime_error&) {
        secondSkipped = true;
      }
      if (--left == 0) busy.reset();
    });
    loop.run();
  });

  firstStarted.get_future().wait();
  std::thread closer([&] {
    Loop::Close(loop);
    closeReturned = true;
  });
  // Give the closer time to be waiting; a Close that did not wait would
  // return meanwhile and be seen by the first task.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  closer.join();
  loopThread.join();

  EXPECT_FALSE(closeReturnedBeforeFirstEnded);
  EXPECT_FALSE(secondRan);
  EXPECT_TRUE(secondSkipped);
}

}  // namespace
