#include "platform/dispatch/rtc_timer_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

using platform::DispatchQueue;
using platform::MainQueuePump;
using namespace std::chrono_literals;

namespace {

TEST(RTCTimerProxy, RepeatingTenSecondTimerFiresOncePerIntervalOnTheMainQueue) {
  MainQueuePump pump;
  int fired = 0;
  bool onMain = true;
  auto timer = RTCTimerProxy::initWithInterval(10.0, true, [&] {
    ++fired;
    onMain = onMain && DispatchQueue::main()->isCurrent();
  });
  pump.advance(9999ms);
  EXPECT_EQ(fired, 0);  // the first firing comes one interval after creation
  pump.advance(1ms);
  EXPECT_EQ(fired, 1);
  pump.advance(50s, 250ms);
  EXPECT_EQ(fired, 6);
  EXPECT_TRUE(onMain);
}

TEST(RTCTimerProxy, RepeatingTimerKeepsToItsOriginalSchedule) {
  MainQueuePump pump;
  int fired = 0;
  auto timer = RTCTimerProxy::initWithInterval(1.0, true, [&] { ++fired; });
  // Each firing is seen up to 700 ms late; rescheduling from the late firing would lose
  // three of the ten ticks.
  pump.advance(10s, 700ms);
  EXPECT_EQ(fired, 10);
}

TEST(RTCTimerProxy, IntervalsBelowOneMillisecondBecomeOneMillisecond) {
  for (double interval : {0.0, -5.0, 0.0001, std::nan("")}) {
    MainQueuePump pump;
    int fired = 0;
    auto timer = RTCTimerProxy::initWithInterval(interval, true, [&] { ++fired; });
    pump.pumpPending();
    EXPECT_EQ(fired, 0) << interval;  // nothing is due before the clock moves
    pump.advance(5ms, 1ms);
    EXPECT_EQ(fired, 5) << interval;
  }
}

TEST(RTCTimerProxy, OneShotTimerFiresOnce) {
  MainQueuePump pump;
  int fired = 0;
  auto timer = RTCTimerProxy::initWithInterval(0.5, false, [&] { ++fired; });
  pump.advance(5s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->isValid());
}

TEST(RTCTimerProxy, NothingRunsAfterInvalidation) {
  MainQueuePump pump;
  int fired = 0;
  auto timer = RTCTimerProxy::initWithInterval(1.0, true, [&] { ++fired; });
  pump.advance(2s);
  EXPECT_EQ(fired, 2);
  timer->invalidate();
  pump.advance(10s);
  EXPECT_EQ(fired, 2);

  std::shared_ptr<RTCTimerProxy> self;
  int selfFired = 0;
  self = RTCTimerProxy::initWithInterval(1.0, true, [&] {
    ++selfFired;
    self->invalidate();  // from inside its own handler
  });
  pump.advance(5s);
  EXPECT_EQ(selfFired, 1);
}

TEST(RTCTimerProxy, ReleasingTheProxyStopsIt) {
  MainQueuePump pump;
  int fired = 0;
  auto timer = RTCTimerProxy::initWithInterval(1.0, true, [&] { ++fired; });
  timer.reset();
  pump.advance(5s);
  EXPECT_EQ(fired, 0);
}

TEST(RTCTimerProxy, CreatedAndCancelledFromOtherThreadsWhileTheMainQueueIsBlocked) {
  MainQueuePump pump;
  auto worker = DispatchQueue::create("test.timers");
  std::atomic<int> keptFired{0};
  std::atomic<int> cancelledFired{0};
  std::shared_ptr<RTCTimerProxy> kept;
  std::shared_ptr<RTCTimerProxy> cancelled;

  // The main queue (this thread) waits on the worker, which creates and cancels timers:
  // neither may wait for the main queue.
  DispatchQueue::main()->sync([&] {
    worker->sync([&] {
      kept = RTCTimerProxy::initWithInterval(2.0, true, [&] { ++keptFired; });
      cancelled = RTCTimerProxy::initWithInterval(2.0, true, [&] { ++cancelledFired; });
      cancelled->invalidate();
    });
  });
  pump.advance(6s);
  EXPECT_EQ(keptFired, 3);
  EXPECT_EQ(cancelledFired, 0);

  worker->sync([&] { kept->invalidate(); });
  pump.advance(6s);
  EXPECT_EQ(keptFired, 3);
}

TEST(RTCTimerProxy, NoFiringBeginsAfterInvalidateFromOtherThreadsOnTheRealClock) {
  // The main queue runs on its own thread here; workers create short timers and cancel them
  // while they fire. Once invalidate has returned and the main queue has finished what it was
  // running, the count must stay put while a timer left running beside it fires again.
  constexpr int kWorkers = 4;
  constexpr int kTimersPerWorker = 20;
  std::vector<std::thread> workers;
  std::atomic<int> violations{0};
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kTimersPerWorker; ++i) {
        auto count = std::make_shared<std::atomic<int>>(0);
        auto beside = std::make_shared<std::atomic<int>>(0);
        auto timer = RTCTimerProxy::initWithInterval(0.001, true, [count] { ++*count; });
        auto witness = RTCTimerProxy::initWithInterval(0.001, true, [beside] { ++*beside; });
        platform::test::waitUntil([&] { return *count >= i % 4; });
        timer->invalidate();
        DispatchQueue::main()->sync([] {});  // a firing already under way has ended now
        const int seen = *count;
        const int besideSeen = *beside;
        EXPECT_TRUE(platform::test::waitUntil([&] { return *beside >= besideSeen + 3; }));
        witness->invalidate();
        DispatchQueue::main()->sync([] {});
        if (*count != seen) ++violations;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(violations, 0);
}

}  // namespace
