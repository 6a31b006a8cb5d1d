#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Platform/PeriodicTask.hpp"

namespace {

using namespace std::chrono_literals;

// Waits, within a minute at most, until `done` holds.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(PeriodicTask, RunsAgainAndAgainEvenAfterAFailingRunUntilStopped) {
  std::atomic<int> runs{0};
  int afterStop = 0;
  {
    Platform::PeriodicTask task(1ms, [&] {
      if (++runs == 2) throw std::runtime_error("one bad run");
    });
    ASSERT_TRUE(eventually([&] { return runs.load() >= 4; }));
  }
  afterStop = runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), afterStop) << "no run after the stop";
}

// The stop ends the wait for the next run at once: with an hour to go, this
// test would otherwise outlast ctest's limit.
TEST(PeriodicTask, StopsWithoutWaitingForThePeriod) {
  std::atomic<int> runs{0};
  {
    Platform::PeriodicTask task(1h, [&] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
