#include "platform/webrtc/data_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/webrtc/engine_context.h"
#include "tests/support/data_channel_inbox.h"
#include "tests/support/wait.h"

namespace platform::rtc {
namespace {

RTCDataBuffer text(int i) { return RTCDataBuffer(std::to_string(i), false); }

// A remote channel gets messages from the transport before the application has set its
// delegate; those are held and handed over once it is set. Messages that arrive while the held
// ones are being handed over must come after them.
TEST(DataChannelDelivery, MessagesArrivingWhileTheDelegateIsSetKeepTheirOrder) {
  constexpr int kHeld = 500, kTotal = 1000, kRounds = 20;
  auto context = std::make_shared<EngineContext>();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto channel = std::make_shared<DataChannelImpl>(
        context, std::weak_ptr<DataChannelController>(), "chat", RTCDataChannelConfiguration());
    for (int i = 0; i < kHeld; ++i) channel->deliver(text(i));
    std::atomic<bool> go{false};
    std::thread transport([&] {
      while (!go) std::this_thread::yield();
      for (int i = kHeld; i < kTotal; ++i) channel->deliver(text(i));
    });
    auto inbox = std::make_shared<test::DataChannelInbox>();
    go = true;
    channel->setDelegate(inbox);
    transport.join();

    std::vector<std::string> expected;
    for (int i = 0; i < kTotal; ++i) expected.push_back(std::to_string(i));
    ASSERT_TRUE(test::waitUntil([&] { return inbox->count() == expected.size(); }));
    ASSERT_EQ(expected, inbox->messages());
  }
}

}  // namespace
}  // namespace platform::rtc
