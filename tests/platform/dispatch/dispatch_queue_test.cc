#include "platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

using platform::DispatchQueue;
using platform::MainQueuePump;
using namespace std::chrono_literals;

namespace {

TEST(DispatchQueue, SerialQueueRunsTasksInPostingOrderOnItsOwnThread) {
  auto queue = DispatchQueue::create("test.serial");
  std::mutex mutex;
  std::vector<int> order;
  std::thread::id firstThread;
  for (int i = 0; i < 1000; ++i) {
    queue->async([&, i] {
      std::lock_guard lock(mutex);
      if (i == 0) firstThread = std::this_thread::get_id();
      EXPECT_EQ(firstThread, std::this_thread::get_id());
      order.push_back(i);
    });
  }
  queue->sync([] {});
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(firstThread, std::this_thread::get_id());
}

TEST(DispatchQueue, SyncOntoTheCurrentQueueRunsInline) {
  auto queue = DispatchQueue::create("test.inline");
  bool innerRan = false;
  bool wasCurrent = false;
  queue->sync([&] {
    wasCurrent = queue->isCurrent();
    queue->sync([&] { innerRan = true; });  // would deadlock if it waited
  });
  EXPECT_TRUE(wasCurrent);
  EXPECT_TRUE(innerRan);
  EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, SyncFromManyThreadsWaitsForEachTask) {
  auto queue = DispatchQueue::create("test.sync");
  int counter = 0;  // touched only on the queue
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) queue->sync([&] { ++counter; });
    });
  }
  for (auto& thread : threads) thread.join();
  int seen = 0;
  queue->sync([&] { seen = counter; });
  EXPECT_EQ(seen, 800);
}

TEST(DispatchQueue, QueueReleasedFromItsOwnTaskDoesNotDeadlock) {
  std::atomic<bool> ran{false};
  {
    auto queue = DispatchQueue::create("test.self");
    queue->async([queue, &ran]() mutable {
      ran = true;
      queue.reset();  // may be the last reference once the outer one is gone
    });
  }
  EXPECT_TRUE(platform::test::waitUntil([&] { return ran.load(); }));
}

TEST(DispatchQueue, ThreadCarriesTheNameCutToFifteenCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"test.short", "test.short"},
      {"qvrtc.ios.thread.datachannel", "qvrtc.ios.threa"},
  };
  for (const auto& [name, expected] : cases) {
    auto queue = DispatchQueue::create(name);
    EXPECT_EQ(queue->name(), name);
    std::string threadName;
    queue->sync([&] {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      threadName = buffer;
    });
    EXPECT_EQ(threadName, expected);
  }
}

TEST(DispatchQueue, DestroyingAQueueDropsTasksNotYetStarted) {
  auto queue = DispatchQueue::create("test.drop");
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool destroyed = false;
  std::atomic<bool> pendingRan{false};
  // Shared by the queued tasks: its end tells that both were dropped.
  struct DropSignal {
    std::promise<void> dropped;
    ~DropSignal() { dropped.set_value(); }
  };
  auto dropSignal = std::make_shared<DropSignal>();
  std::future<void> dropped = dropSignal->dropped.get_future();

  // The running task holds the last reference and lets go of it on the queue's own thread,
  // which must neither deadlock nor run what is still queued.
  queue->async([self = queue, &mutex, &cv, &release, &destroyed]() mutable {
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
    }
    self.reset();
    std::lock_guard lock(mutex);
    destroyed = true;
    cv.notify_all();
  });
  queue->async([&, dropSignal] { pendingRan = true; });
  queue->asyncAfter(0ms, [&, dropSignal] { pendingRan = true; });
  dropSignal.reset();
  std::weak_ptr<DispatchQueue> weak = queue;
  queue.reset();
  {
    std::unique_lock lock(mutex);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return destroyed; }));
  }
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pendingRan);
}

TEST(DispatchQueue, DelayedTasksRunByDueTimeThenInPostingOrder) {
  MainQueuePump pump;
  auto queue = DispatchQueue::create("test.due");
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string tag) {
    return [&, tag] {
      std::lock_guard lock(mutex);
      order.push_back(tag);
    };
  };
  queue->asyncAfter(20ms, record("late"));
  queue->asyncAfter(10ms, record("early-1"));
  queue->asyncAfter(10ms, record("early-2"));
  queue->asyncAfter(0ms, record("now"));
  queue->async(record("async"));
  queue->sync([] {});
  pump.clock().advance(20ms);
  EXPECT_TRUE(pump.pumpUntil([&] {
    std::lock_guard lock(mutex);
    return order.size() == 5;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "async", "early-1", "early-2", "late"}));
}

TEST(DispatchQueue, AsyncAfterFollowsTheManualClock) {
  MainQueuePump pump;
  auto queue = DispatchQueue::create("test.after");
  std::atomic<int> fired{0};
  queue->asyncAfter(10s, [&] { fired = 1; });
  // A queue takes a delayed task that has come due before the next task it is given, so once
  // two tasks posted one after the other have run, a task due by then has run too.
  auto settle = [&] {
    queue->sync([] {});
    queue->sync([] {});
  };
  settle();
  EXPECT_EQ(fired, 0);
  pump.clock().advance(9999ms);
  settle();
  EXPECT_EQ(fired, 0);
  pump.clock().advance(1ms);
  EXPECT_TRUE(pump.pumpUntil([&] { return fired == 1; }, 2s));
}

TEST(MainQueue, PumpRunsMainTasksOnTheTestThread) {
  MainQueuePump pump;
  auto main = DispatchQueue::main();
  EXPECT_TRUE(main->isCurrent());
  std::thread::id ranOn;
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    EXPECT_FALSE(main->isCurrent());
    main->async([&] { ranOn = std::this_thread::get_id(); });
    posted = true;
  });
  EXPECT_TRUE(pump.pumpUntil([&] { return posted && ranOn != std::thread::id(); }));
  poster.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueue, OwnedThreadRunsMainTasksWithoutAPump) {
  auto main = DispatchQueue::main();
  std::atomic<bool> onMain{false};
  main->sync([&] { onMain = DispatchQueue::main()->isCurrent(); });
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(main->isCurrent());
}

TEST(MainQueue, RunMainDrivesTheQueueOnTheCallingThread) {
  std::atomic<bool> stopped{false};
  std::thread app([&] {
    DispatchQueue::runMain();
    stopped = true;
  });
  const std::thread::id appId = app.get_id();
  // Tasks posted before runMain took over may still run on the SDK's own thread; once it has
  // taken over, every task runs on the application's thread.
  // So the probe posts itself again until it runs there.
  std::atomic<bool> ranOnApp{false};
  std::function<void()> probe = [&] {
    if (std::this_thread::get_id() != appId) {
      DispatchQueue::main()->async(probe);
      return;
    }
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    ranOnApp = true;
    DispatchQueue::stopMain();
  };
  DispatchQueue::main()->async(probe);
  app.join();
  EXPECT_TRUE(ranOnApp);
  EXPECT_TRUE(stopped);
  // Once runMain has returned, the SDK's own thread drives the queue again.
  std::atomic<bool> ranAfter{false};
  DispatchQueue::main()->sync([&] { ranAfter = DispatchQueue::main()->isCurrent(); });
  EXPECT_TRUE(ranAfter);
}

TEST(MainQueue, TasksLeftByOnePumpDoNotRunInTheNext) {
  bool leaked = false;
  {
    MainQueuePump pump;
    DispatchQueue::main()->asyncAfter(1s, [&] { leaked = true; });
  }
  MainQueuePump pump;
  pump.advance(2s);
  EXPECT_FALSE(leaked);
}

// Each task waits inside until a second one has come in: on a serial queue none would.
TEST(GlobalQueue, RunsTasksConcurrently) {
  auto global = DispatchQueue::global();
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, met = 0, done = 0;
  for (int i = 0; i < 4; ++i) {
    global->async([&] {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      if (changed.wait_for(lock, 5s, [&] { return inside >= 2; })) ++met;
      ++done;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return done == 4; }));
  EXPECT_EQ(met, 4);
}

}  // namespace
