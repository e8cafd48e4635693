/*
 * Checks the libevent-driven queues at two levels: with the loop stepped by hand on the test
 * thread, and with a loop thread that answers callers blocked in push_and_wait. In both, a push
 * stores an element and notifies the wake-up pair, and the loop's next turn hands elements to the
 * consumer. Fake pairs take the real one's place as a template argument, to force the failure
 * paths. The real pair is also tested alone. The base must outlive its queues, and a loop thread
 * must be joined before either is destroyed.
 */
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "native/async_queue.h"
#include "native/efd_socketpair.h"
#include "tests/support/core_log_capture.h"
#include "tests/support/wait.h"

namespace {

using quelo::rtc::async_queue;
using quelo::rtc::EfdSocketpair;
using quelo::rtc::promise_async_queue2;

// A wake-up pair that could not be made.
struct MissingWakeup {
  int readFd() const { return -1; }
  int writeFd() const { return -1; }
  int32_t notify() { return -9; }
  void release() {}
};

// A real pair whose notify the test can make fail.
struct FlakyWakeup : EfdSocketpair {
  // The queue builds its own pair, so a test cannot reach that object and steers it through a flag
  // shared by the whole type; a test that sets it must clear it again for later ones.
  static inline std::atomic<bool> failing{false};
  int32_t notify() { return failing ? -5 : EfdSocketpair::notify(); }
};

using Queue = async_queue<int, int32_t, EfdSocketpair, std::mutex>;
using WaitQueue = promise_async_queue2<int, int32_t, EfdSocketpair, std::mutex>;

// A base driven by the test thread: each pass() runs the loop once without blocking.
class TaskQueueTest : public ::testing::Test {
 protected:
  // Queues are locals of the test bodies, so they are gone before the base is freed here.
  ~TaskQueueTest() override { event_base_free(base_); }
  void pass() { event_base_loop(base_, EVLOOP_NONBLOCK); }
  template <typename Q>
  std::unique_ptr<Q> make() {
    return std::make_unique<Q>(base_, [this](int& element) { consumed_.push_back(element); });
  }

  event_base* base_ = event_base_new();
  std::vector<int> consumed_;
};

TEST_F(TaskQueueTest, HandsOverEveryPendingElementOldestFirstInOnePass) {
  auto queue = make<Queue>();
  ASSERT_FALSE(queue->is_closed());
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(queue->push(i), 0);
  EXPECT_TRUE(consumed_.empty());
  pass();
  EXPECT_EQ(consumed_, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(TaskQueueTest, SizeLimitDropsTheOldestAndKeepsOneMoreThanTheLimit) {
  auto queue = make<Queue>();
  queue->set_max_size(3);
  // Of five pushes one is dropped: element 1 goes and 2 to 5 stay, four elements for a limit of 3.
  for (int i = 1; i <= 5; ++i) queue->push(i);
  pass();
  EXPECT_EQ(consumed_, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(TaskQueueTest, PushAfterCloseIsRefusedAndNeverConsumed) {
  platform::test::CoreLogCapture log(kCoreLogInfo);
  auto queue = make<Queue>();
  queue->close();
  EXPECT_EQ(queue->push(1), -1);
  pass();
  EXPECT_TRUE(consumed_.empty());
  EXPECT_TRUE(log.contains(" You should not push an element after this queue was closed!"));
}

TEST_F(TaskQueueTest, CloseWithPendingElementsLogsOnceAndStillHandsThemOver) {
  for (const bool cleared : {false, true}) {
    platform::test::CoreLogCapture log(kCoreLogInfo);
    consumed_.clear();
    auto queue = make<Queue>();
    queue->push(1);
    queue->push(2);
    queue->close();
    // Clearing after close comes too late to avoid the message, which is why the count is 1 in
    // both rounds, but it does keep the elements from the consumer.
    if (cleared) queue->clear();
    pass();
    EXPECT_EQ(log.count(" You should close this queue after taking all the elements!"), 1u);
    EXPECT_EQ(consumed_, cleared ? std::vector<int>() : std::vector<int>({1, 2}));
  }
}

TEST_F(TaskQueueTest, ElementPushedByTheConsumerGoesInTheSamePass) {
  // Declared before it is built so that the consumer can capture it by reference and push from
  // inside the callback. A queue holding its std::mutex during that call would lock up here.
  std::unique_ptr<Queue> queue;
  queue = std::make_unique<Queue>(base_, [&](int& element) {
    consumed_.push_back(element);
    if (element == 1) queue->push(2);
  });
  queue->push(1);
  pass();
  EXPECT_EQ(consumed_, (std::vector<int>{1, 2}));
}

TEST_F(TaskQueueTest, MissingWakeupLeavesTheQueueClosed) {
  platform::test::CoreLogCapture log(kCoreLogInfo);
  async_queue<int, int32_t, MissingWakeup, std::mutex> queue(base_, [](int&) {});
  EXPECT_TRUE(queue.is_closed());
  EXPECT_EQ(queue.push(1), -1);
  EXPECT_TRUE(log.contains(" You should not push an element after this queue was closed!"));
}

TEST_F(TaskQueueTest, FailedWakeupKeepsTheElementForTheNextWakeup) {
  async_queue<int, int32_t, FlakyWakeup, std::mutex> queue(
      base_, [this](int& element) { consumed_.push_back(element); });
  FlakyWakeup::failing = true;
  EXPECT_EQ(queue.push(1), -5);
  FlakyWakeup::failing = false;
  // The failed notify wrote no byte, so the loop finds nothing to read and element 1 stays queued
  // until the wake-up for 2 brings out both.
  pass();
  EXPECT_TRUE(consumed_.empty());
  EXPECT_EQ(queue.push(2), 0);
  pass();
  EXPECT_EQ(consumed_, (std::vector<int>{1, 2}));
}

TEST_F(TaskQueueTest, WaitingPushOnPlainQueueAndZeroTimeout) {
  auto plain = make<Queue>();
  EXPECT_EQ(plain->push_and_wait(1, nullptr, 100), -1);
  auto waiting = make<WaitQueue>();
  EXPECT_EQ(waiting->push_and_wait(2, nullptr, 0), 0) << "time-out 0 is a plain push";
  pass();
  EXPECT_EQ(consumed_, (std::vector<int>{2}));
  plain->fulfil(1);
  waiting->fulfil(1);  // nobody waits: nothing happens
}

TEST_F(TaskQueueTest, PriorityOutsideTheBaseRangeIsRefused) {
  auto queue = make<Queue>();
  EXPECT_EQ(queue->set_priority(0), 0);
  // A fresh libevent base has a single priority, 0, so 5 is out of range.
  EXPECT_EQ(queue->set_priority(5), -1);
}

TEST(TaskQueueWakeup, NotifyWritesOneByteAndReleaseClosesBoth) {
  EfdSocketpair pair;
  ASSERT_GE(pair.readFd(), 0);
  EXPECT_EQ(pair.notify(), 0);
  char byte = 0;
  EXPECT_EQ(recv(pair.readFd(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 1);
  pair.release();
  EXPECT_EQ(pair.readFd(), -1);
  EXPECT_EQ(pair.notify(), -9);
}

TEST(TaskQueueWakeup, FullPairStillWakesAndAClosedPeerFails) {
  platform::test::CoreLogCapture log(kCoreLogInfo);
  EfdSocketpair pair;
  const char filler[4096] = {};
  // MSG_DONTWAIT makes send fail once the buffer is full instead of blocking, which ends the loop.
  while (send(pair.writeFd(), filler, sizeof filler, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(pair.notify(), 0) << "the unread bytes wake the consumer";
  EXPECT_EQ(log.count("Failed to write"), 0u);
  shutdown(pair.readFd(), SHUT_RDWR);
  EXPECT_EQ(pair.notify(), -5);
  EXPECT_TRUE(log.contains(" Failed to write an increment into the event fd, socket error = "));
}

// A queue whose loop runs on a thread of its own; the consumer fulfils each element with
// its own value unless told not to.
class TaskQueueWait : public ::testing::Test {
 protected:
  // The loop thread starts last, since a libevent loop with no event registered returns at once
  // and the consumer uses queue_.
  TaskQueueWait() {
    queue_ = std::make_unique<WaitQueue>(base_, [this](int& element) {
      if (element == kBreak) {
        event_base_loopbreak(base_);
        return;
      }
      if (element == kInline) {
        // Waits on the loop thread for an answer that same thread would have to give.
        inlineResult_ = queue_->push_and_wait(1, nullptr, 1000);
        return;
      }
      {
        std::lock_guard<std::mutex> lock(seenMutex_);
        seen_.push_back(element);
      }
      if (!silent_) queue_->fulfil(element);
    });
    loop_ = std::thread([this] { event_base_loop(base_, 0); });
  }
  ~TaskQueueWait() override {
    // The break travels through the queue, so it runs on the loop thread after whatever was pushed
    // earlier. Only after the join may the queue go, and then the base its event belongs to.
    queue_->push(kBreak);
    loop_.join();
    queue_.reset();
    event_base_free(base_);
  }

  bool seen(int element) {
    std::lock_guard<std::mutex> lock(seenMutex_);
    return std::find(seen_.begin(), seen_.end(), element) != seen_.end();
  }

  static constexpr int kBreak = -1000;
  static constexpr int kInline = -1001;
  event_base* base_ = event_base_new();
  std::unique_ptr<WaitQueue> queue_;
  std::thread loop_;
  std::atomic<bool> silent_{false};
  // Starts at 1, which the test polls as not answered yet.
  std::atomic<int32_t> inlineResult_{1};
  std::mutex seenMutex_;
  std::vector<int> seen_;
};

TEST_F(TaskQueueWait, ReturnsTheFulfilledResult) {
  int32_t result = 0;
  EXPECT_EQ(queue_->push_and_wait(42, &result, 5000), 0);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(queue_->push_and_wait(43, &result, -1), 0);
  EXPECT_EQ(result, 43);
}

TEST_F(TaskQueueWait, TimesOutWhenNobodyFulfils) {
  silent_ = true;
  int32_t result = 7;
  EXPECT_EQ(queue_->push_and_wait(1, &result, 20), -60);
  EXPECT_EQ(result, 7);
  // The late answer to the given-up push is consumed without effect.
  queue_->fulfil(99);
  silent_ = false;
  EXPECT_EQ(queue_->push_and_wait(5, &result, 5000), 0);
  EXPECT_EQ(result, 5);
}

TEST_F(TaskQueueWait, SecondCallerTimesOutOnTheCallerLockWithoutPushing) {
  silent_ = true;
  std::atomic<int32_t> first{1};
  std::thread holder([&] { first = queue_->push_and_wait(1, nullptr, 10000); });
  // Its element consumed, the first caller waits while holding the caller lock.
  ASSERT_TRUE(platform::test::waitUntil([&] { return seen(1); }));
  EXPECT_EQ(queue_->push_and_wait(2, nullptr, 20), -60);
  queue_->fulfil(1);
  holder.join();
  EXPECT_EQ(first, 0);
  silent_ = false;
  EXPECT_EQ(queue_->push_and_wait(3, nullptr, 5000), 0);
  // Elements go oldest first, so 2 would have been seen before 3 was answered had it been pushed.
  EXPECT_FALSE(seen(2));
}

TEST_F(TaskQueueWait, WaitOnTheConsumerThreadFailsAtOnce) {
  queue_->push(kInline);
  ASSERT_TRUE(platform::test::waitUntil([&] { return inlineResult_ != 1; }));
  EXPECT_EQ(inlineResult_, -35);
}

TEST_F(TaskQueueWait, EveryWaiterGetsItsOwnResult) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Values run from 1 to 800 without repeats (the last is 3 * 200 + 199 + 1), so a result
        // meant for another caller shows, and so does one left at 0.
        const int value = t * kRounds + round + 1;
        int32_t result = 0;
        if (queue_->push_and_wait(value, &result, 10000) != 0 || result != value) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
