/*
 * Puts the data-channel code under calls from several threads and checks that its work stays on
 * the owner queue. Caller threads make requests through AuricMessage, the bridge hands each text
 * to AnsweringPeer, and the peer's own thread feeds a matching response back into the bridge.
 * Atomic counters record answers, wrong handles and callbacks that ran off the queue. A second
 * test expects the engine underneath to end the process when it is called from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/auric_message.h"
#include "native/rtc_datachannel_handler.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/owner_queue.h"
#include "tests/native/datachannel_test_util.h"
#include "tests/support/wait.h"

namespace {

// The far end of the data channels on a thread of its own: answers every request it receives.
class AnsweringPeer : public AuricMessageDelegate {
 public:
  explicit AnsweringPeer(std::shared_ptr<platform::DispatchQueue> owner)
      : owner_(std::move(owner)) {}
  ~AnsweringPeer() override { stop(); }

  void start(std::weak_ptr<AuricMessage> bridge) {
    thread_ = std::thread([this, bridge] { answerUntilStopped(bridge); });
  }
  // Runs twice in the concurrency test, once by hand and once from the destructor, so the thread
  // is joined only while it is still joinable.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Only stores the transaction id and wakes the thread, so the response comes from a different
  // thread than the one that sent the request.
  void onSendMessage(int64_t, int64_t, const std::string& message) override {
    if (!owner_->isCurrent()) offQueue.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inbox_.push_back(dctest::transactionOf(message));
    }
    wake_.notify_all();
  }
  void onRemotePublisherList(const std::vector<NSPublisherInfo>&) override {}
  void onRemotePublishingStream(const NSPublisherInfo&) override {}
  void onRemotePublishStreamAuto(int64_t, const std::string&, const std::string&,
                                 const std::string&, int64_t) override {}
  void onReceiveUserEvent(const NSUserEvent&) override {}
  void onRemoteUserLeaved(int64_t) override {}
  void onRemoteUserJoined(const NSPublisherInfo&) override {}
  void onReceiveUserBroadcastState(const NSUserState&) override {}
  void onAudioVolumeIndication(const std::vector<NSAudioLevel>&) override {}
  void onReceiveUserCustomMessage(int64_t, int64_t, const std::string&, bool) override {}
  void onQRtcUp(int64_t, const std::string&) override {}
  void onSlowLink(int64_t, bool, const std::string&, const std::string&, int32_t) override {}

  std::atomic<int> offQueue{0};

 private:
  void answerUntilStopped(const std::weak_ptr<AuricMessage>& bridge) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // The predicate is tested under the lock, so a notification sent before the wait begins is
      // not lost.
      wake_.wait(lock, [this] { return stopped_ || !inbox_.empty(); });
      // Stopping wins over a filled inbox: ids still waiting are dropped unanswered.
      if (stopped_) return;
      std::string transaction = inbox_.front();
      inbox_.pop_front();
      // The lock is released while the bridge works, because onSendMessage takes the same mutex
      // and would otherwise stall the owner queue for the length of the call.
      lock.unlock();
      // The weak pointer keeps the peer from extending the bridge's life between answers; once the
      // bridge is gone the id is dropped.
      if (auto live = bridge.lock()) {
        live->processMessage(R"({"type":"QRTC_CLIENT_SIGNAL","data":{"transaction":")" +
                             transaction + R"(","response":"pause_resume","handleId":5}})");
      }
      lock.lock();
    }
  }

  std::shared_ptr<platform::DispatchQueue> owner_;
  // Guards inbox_ and stopped_, which the sending side, the answering thread and stop() share.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> inbox_;
  bool stopped_ = false;
  std::thread thread_;
};

TEST(AuricMessageConcurrency, RequestsFromManyThreadsMeetTheirResponsesOnTheOwnerQueue) {
  constexpr int kThreads = 4;
  constexpr int kRequestsPerThread = 200;
  auto owner = platform::DispatchQueue::create("dc-owner");
  auto bridge = AuricMessage::init(owner);
  auto peer = std::make_shared<AnsweringPeer>(owner);
  bridge->setup(peer);
  NSRoomBaseData base;
  // The peer writes the same handle, 5, into its responses, and the completion callback compares
  // against it.
  base.publisherHandleId = 5;
  bridge->setRoomBaseData(base);
  peer->start(bridge);

  std::atomic<int> answered{0};
  std::atomic<int> wrongHandle{0};
  std::atomic<int> completedOffQueue{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        bridge->configurePublishState(
            {NSConfiguredPublishStreamInfo(0, std::string("0"), i % 2 == 0, std::string("client"))},
            [&](const NSSignalResponse& response) {
              if (!owner->isCurrent()) completedOffQueue.fetch_add(1);
              if (response.handleId != 5) wrongHandle.fetch_add(1);
              answered.fetch_add(1);
            });
      }
    });
  }
  // Joining proves only that all 4 * 200 = 800 requests were made; their answers may still be on
  // the way, hence the wait below.
  for (std::thread& caller : callers) caller.join();

  EXPECT_TRUE(platform::test::waitUntil([&] {
    return answered.load() == kThreads * kRequestsPerThread;
  })) << answered.load();
  // Once the peer thread is joined it can no longer hold a temporary strong reference to the
  // bridge, so the reset at the end drops the test's reference without a competing one from that
  // thread.
  peer->stop();
  EXPECT_EQ(0, wrongHandle.load());
  EXPECT_EQ(0, completedOffQueue.load());
  EXPECT_EQ(0, peer->offQueue.load());
  // Release the bridge on its queue's thread after the work there has finished.
  owner->sync([&] { bridge.reset(); });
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

TEST(DataChannelHandlerOwnerDeathTest, CallsOffTheOwnerQueueStopTheProcess) {
#if RTC_THREAD_CHECKS && RTC_DEATH_TESTS
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which matters because the queue has already started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto owner = platform::DispatchQueue::create("dc.owner");
  RtcDataChannelHandler handler(owner);
  EXPECT_DEATH(handler.ProcessMessage("{}"), "called off the dc\\.owner queue");
  EXPECT_DEATH(handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}}, nullptr),
               "called off the dc\\.owner queue");
  bool handled = false;
  // The same call made on the queue must pass, which shows that the check looks at the calling
  // queue and not at the text.
  owner->sync([&] {
    handler.ProcessMessage("{}");
    handled = true;
  });
  EXPECT_TRUE(handled);
#else
  GTEST_SKIP() << "needs thread checks and death tests";
#endif
}

}  // namespace
