/*
 * Tests of an event engine that runs posted tasks and timers on a thread of its own. Work goes in
 * through post, runAndWait or a timer, and the tests learn of its effects through atomics, a mutex
 * or captured log lines. Shutdown ends the loop, and the tests also cover the calls that could
 * make the loop thread wait for itself.
 */
#include "native/event_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/progress.h"
#include "tests/support/core_log_capture.h"
#include "tests/support/scripted_icmp.h"
#include "tests/support/wait.h"

namespace {

using platform::test::waitUntil;

TEST(EventEngine, RunsTasksInOrderOnItsLoopThread) {
  platform::test::CoreLogCapture log(kCoreLogInfo);
  auto engine = EventEngine::create();
  ASSERT_TRUE(engine->hasTaskQueue());
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> allOnLoop{true};
  for (int i = 0; i < 100; ++i) {
    // The task only notes a wrong thread in a flag; the check itself is made on the test thread
    // once all tasks have run.
    EXPECT_EQ(engine->post([&, i] {
      if (!engine->isLoopThread()) allOnLoop = false;
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    }),
              0);
  }
  // Serves as a barrier: its empty task is queued behind the hundred others, so `order` is
  // complete when it returns.
  EXPECT_EQ(engine->runAndWait([] {}, 5000), 0) << "runs after every task posted before it";
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnLoop);
  EXPECT_FALSE(engine->isLoopThread());
  EXPECT_TRUE(log.contains("event thread started: "));
}

TEST(EventEngine, WaitFromTheLoopThreadFailsAtOnce) {
  auto engine = EventEngine::create();
  std::atomic<int32_t> inner{1};
  // The inner wait would need a task that cannot run before the outer one returns. It must
  // therefore fail instead of using up its 5000 ms. `inner` starts at 1, so a task that never ran
  // would show.
  EXPECT_EQ(engine->runAndWait([&] { inner = engine->runAndWait([] {}, 5000); }, 5000), 0);
  EXPECT_EQ(inner, -35);
}

TEST(EventEngine, TimersFireOnTheLoopThread) {
  auto engine = EventEngine::create();
  std::atomic<int> repeats{0};
  std::atomic<int> shots{0};
  std::atomic<bool> offLoop{false};
  auto repeating = engine->create_timer([&] { ++repeats; }, 1, true);
  auto oneShot = engine->create_timer(
      [&] {
        if (!engine->isLoopThread()) offLoop = true;
        ++shots;
      },
      0, false);
  EXPECT_TRUE(waitUntil([&] { return repeats >= 3; }));
  // The repeating timer has fired three times by now, which gives a wrongly started one-shot timer
  // time to show itself.
  EXPECT_EQ(shots, 0) << "a one-shot timer waits for start";
  EXPECT_EQ(oneShot->start(1), 0);
  EXPECT_TRUE(waitUntil([&] { return shots == 1; }));
  // A one-shot timer that has fired can be started again.
  EXPECT_EQ(oneShot->start(1), 0);
  EXPECT_TRUE(waitUntil([&] { return shots == 2; }));
  EXPECT_FALSE(offLoop);
  EXPECT_EQ(repeating->stop(), 0);
}

TEST(EventEngine, ShutdownEndsTheLoopAndRefusesLaterTasks) {
  platform::test::CoreLogCapture log(kCoreLogInfo);
  auto engine = EventEngine::create();
  std::atomic<bool> ranLate{false};
  engine->shutdown();
  EXPECT_TRUE(log.contains("event thread stopped: "));
  EXPECT_EQ(engine->post([&] { ranLate = true; }), -1);
  // A second shutdown must be harmless.
  engine->shutdown();
  engine.reset();
  EXPECT_FALSE(ranLate);
  EXPECT_TRUE(log.contains("event engine released"));
}

TEST(EventEngine, LastReferenceDroppedOnTheLoopThreadDoesNotJoinItself) {
  lastmile_test::CoreLogLatch released("event engine released");
  auto engine = EventEngine::create();
  std::weak_ptr<EventEngine> weak = engine;
  std::atomic<bool> dropped{false};
  // The task holds the engine until the test has let go of it.
  engine->post([held = engine, &dropped] { waitUntil([&] { return dropped.load(); }); });
  // The test's reference goes before the flag is set, so the task's copy is the last one and the
  // engine is destroyed on its own loop thread.
  engine.reset();
  dropped = true;
  platform::notifyProgress();
  EXPECT_TRUE(released.waitOpen());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
