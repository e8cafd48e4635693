/*
 * Checks how an OwnerQueue brings a step to its owner's queue: post defers it, run executes it at
 * once when already there, and check aborts a call made elsewhere. A MainQueuePump makes the test
 * thread the main queue, so posted steps wait until pumpPending and the state before and after can
 * be compared. The death test uses a queue with its own thread instead, so that the test thread is
 * off it.
 */
#include "platform/dispatch/owner_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/support/main_queue_pump.h"

using platform::DispatchQueue;
using platform::MainQueuePump;
using platform::OwnerQueue;

namespace {

struct Counter : std::enable_shared_from_this<Counter> {
  int steps = 0;
};

void count(Counter& counter) { ++counter.steps; }

TEST(OwnerQueue, PostRunsLaterAndHoldsTheOwnerAsThePointerGiven) {
  MainQueuePump pump;
  const OwnerQueue<Counter> owner(DispatchQueue::main());
  auto kept = std::make_shared<Counter>();
  owner.post(std::weak_ptr<Counter>(kept), count);
  auto dropped = std::make_shared<Counter>();
  bool droppedRan = false;
  owner.post(std::weak_ptr<Counter>(dropped), [&](Counter&) { droppedRan = true; });
  dropped.reset();
  std::weak_ptr<Counter> heldByTheStep;
  bool heldRan = false;
  {
    auto held = std::make_shared<Counter>();
    heldByTheStep = held;
    // Passed as a shared_ptr, the owner lives until the step has run; the weak_ptr posts above let
    // it go, and the step is then skipped.
    owner.post(held, [&](Counter&) { heldRan = true; });
  }

  EXPECT_EQ(kept->steps, 0);  // later, although posted on the queue itself
  EXPECT_FALSE(heldByTheStep.expired());
  pump.pumpPending();
  EXPECT_EQ(kept->steps, 1);
  EXPECT_FALSE(droppedRan);
  EXPECT_TRUE(heldRan);
  EXPECT_TRUE(heldByTheStep.expired());
}

TEST(OwnerQueue, RunIsImmediateOnTheQueueAndPostedFromAnotherThread) {
  MainQueuePump pump;
  const OwnerQueue<Counter> owner(DispatchQueue::main());
  auto counter = std::make_shared<Counter>();
  owner.run(*counter, count);
  EXPECT_EQ(counter->steps, 1);
  // Joining first means the step is already posted, so a count still at 1 shows that it was
  // deferred.
  std::thread([&] { owner.run(*counter, count); }).join();
  EXPECT_EQ(counter->steps, 1);
  pump.pumpPending();
  EXPECT_EQ(counter->steps, 2);
}

// ThreadSanitizer does not support the child process that a death test starts from a process
// already running threads; debug builds and the AddressSanitizer run cover the check.
#if defined(__SANITIZE_THREAD__)
#define RTC_DEATH_TESTS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RTC_DEATH_TESTS 0
#endif
#endif
#ifndef RTC_DEATH_TESTS
#define RTC_DEATH_TESTS 1
#endif

TEST(OwnerQueueDeathTest, CheckStopsACallThatArrivesOffTheQueue) {
#if RTC_THREAD_CHECKS && RTC_DEATH_TESTS
  // This style runs the test afresh in the child process, as a plain fork is unreliable once other
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = DispatchQueue::create("test.owner");
  const OwnerQueue<Counter> owner(queue);
  // The line names the caller, not the check itself.
  EXPECT_DEATH(owner.check(), "owner_queue_test\\.cc:[0-9]+\\) called off the test\\.owner queue");
  // Set only after check has returned on the queue itself.
  bool passed = false;
  queue->sync([&] {
    owner.check();
    passed = true;
  });
  EXPECT_TRUE(passed);
#else
  GTEST_SKIP() << "needs thread checks and death tests";
#endif
}

}  // namespace
