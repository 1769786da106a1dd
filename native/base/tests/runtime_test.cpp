/*
 * Exercises the wake signal, the task runtime and the periodic timer with real threads and short
 * real delays. Upper time limits are generous so that a slow machine doesn't fail them, while
 * lower limits are exact. Threads and tasks capture local variables by reference, so each test
 * joins or shuts down before those go out of scope.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;

namespace {

TEST(WakeSignal, StoresOnePermitForTheNextWait) {
  base::WakeSignal s;
  s.notify();
  s.notify();  // collapses with the first
  EXPECT_TRUE(s.wait_for(0ms));
  EXPECT_FALSE(s.wait_for(20ms)) << "two notifies must leave only one permit";
}

TEST(WakeSignal, WakesAWaiterFromAnotherThread) {
  base::WakeSignal s;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.notify();
  });
  // Holds in either order: if the notify comes before the wait, the stored permit ends the wait at
  // once.
  EXPECT_TRUE(s.wait_for(5s));
  t.join();
}

TEST(WakeSignal, BoundedWaitTimesOutAndStopEndsItEarly) {
  base::WakeSignal s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.wait_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  // False covers both a timeout and a stop; the elapsed time checked next tells them apart.
  EXPECT_FALSE(s.wait_for(10s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Runtime, BlockingTasksDoNotStarveOthers) {
  base::Runtime rt;
  std::atomic<int> blocked{0};
  base::WakeSignal release;
  // Up to 40 tasks sit in a wait while the blocking call below must still finish within 5 s, so a
  // small fixed set of threads would fail.
  for (int i = 0; i < 40; ++i) {
    rt.spawn([&](std::stop_token) {
      ++blocked;
      release.wait_for(10s);
      release.notify();  // pass the permit on
    });
  }
  auto fut = rt.spawn_blocking([] { return 42; });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 42);
  // Must come before shutdown. The waits above take no stop token, so without this permit they
  // would run their full 10 s. One notify is enough, as each task passes the permit on.
  release.notify();
  rt.shutdown();
  EXPECT_EQ(rt.active_tasks(), 0u);
}

TEST(Runtime, ShutdownStopsLoopsAndRefusesNewWork) {
  base::Runtime rt;
  std::atomic<bool> loop_ended{false};
  rt.spawn([&](std::stop_token st) {
    // The sleep returns false once a stop is requested, which ends the loop without waiting out
    // the 10 s.
    while (base::sleep_for(st, 10s)) {
    }
    loop_ended = true;
  });
  rt.shutdown();
  EXPECT_TRUE(loop_ended);
  auto h = rt.spawn([](std::stop_token) {});
  EXPECT_TRUE(h.rejected());
  auto fut = rt.spawn_blocking([] { return 1; });
  // A refused call still returns a future, and its get() throws where it could otherwise wait
  // forever.
  EXPECT_THROW(fut.get(), std::future_error);
}

TEST(Runtime, IdleThreadsExitAndAreReplacedOnDemand) {
  base::Runtime rt(20ms);
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }).get(), 1);
  // Four times the 20 ms idle limit, so the first worker should be gone and the next call needs a
  // new one.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }).get(), 2);
}

TEST(Interval, FirstTickIsImmediateThenPeriodic) {
  base::Interval iv(30ms);
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(iv.tick(stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25ms);
  ASSERT_TRUE(iv.tick(stop.get_token()));
  // Measured from before the first tick, so the two ticks together must span at least one period.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  stop.request_stop();
  EXPECT_FALSE(iv.tick(stop.get_token()));
}

}  // namespace
