// Data-channel messages between session clients, relayed by the room server's media endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/common/client_e2e_fixture.h"

namespace {

using namespace std::chrono_literals;

class ClientDataChannel : public client_test::ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  // Waits until the party has subscribed the other user and its media path is up.
  void waitForMedia(Party& party, const std::string& other) {
    EXPECT_TRUE(pump.pumpUntil(
        [&] {
          return party.recorder->has("local-stream:11") &&
                 party.recorder->has("remote-stream:" + other + ":11") &&
                 party.recorder->has("step:lsdp");
        },
        15s))
        << ::testing::PrintToString(party.recorder->events());
  }

  // Sends once the client's message channel has opened (before that the send is refused and
  // nothing goes out).
  bool sendWhenOpen(Party& party, const std::string& text) {
    return pump.pumpUntil(
        [&] { return party.client->sendMessageByDataChannel(text, 0, true) == 0; }, 15s);
  }
};

TEST_F(ClientDataChannel, MessagesReachTheOtherClientBothWays) {
  Party a = join(401);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  Party b = join(402);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.client->isJoinedRoom(); }));
  waitForMedia(a, "402");
  waitForMedia(b, "401");
  // Both subscriptions are forwarded before anything is sent.
  ASSERT_TRUE(pump.pumpUntil([&] { return server.mediaRoutes().size() >= 4; }, 15s))
      << server.mediaRoutes().size() << " routes";

  ASSERT_TRUE(sendWhenOpen(a, "hello from a"));
  EXPECT_TRUE(pump.pumpUntil([&] { return b.recorder->has("dc-message:hello from a"); }, 15s))
      << ::testing::PrintToString(b.recorder->events());
  ASSERT_TRUE(sendWhenOpen(b, "hello from b"));
  EXPECT_TRUE(pump.pumpUntil([&] { return a.recorder->has("dc-message:hello from b"); }, 15s))
      << ::testing::PrintToString(a.recorder->events());

  // Later messages follow in order on the same relayed channel; nobody hears their own.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(a.client->sendMessageByDataChannel("a" + std::to_string(i), 0, true), 0);
  EXPECT_TRUE(pump.pumpUntil([&] { return b.recorder->has("dc-message:a4"); }, 15s));
  std::vector<std::string> got;
  for (const auto& e : b.recorder->events())
    if (e.rfind("dc-message:a", 0) == 0 && e != "dc-message:hello from a") got.push_back(e);
  EXPECT_EQ(got, (std::vector<std::string>{"dc-message:a0", "dc-message:a1", "dc-message:a2",
                                           "dc-message:a3", "dc-message:a4"}));
  EXPECT_FALSE(a.recorder->has("dc-message:hello from a"));
  EXPECT_FALSE(b.recorder->has("dc-message:hello from b"));

  a.client->releaseClient();
  b.client->releaseClient();
}

// In a room with a client without user data channels, the others' messages reach every client
// that receives the sender, that one included (only its own sending is off).
TEST_F(ClientDataChannel, ClientWithoutDataChannelsStillReceives) {
  Party a = join(601, false);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  Party b = join(602);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.client->isJoinedRoom(); }));
  waitForMedia(b, "601");
  Party c = join(603);
  ASSERT_TRUE(pump.pumpUntil([&] { return c.client->isJoinedRoom(); }));
  waitForMedia(a, "603");
  waitForMedia(b, "603");
  waitForMedia(c, "602");
  // Each of the three receives the other two: two streams per direction.
  ASSERT_TRUE(pump.pumpUntil([&] { return server.mediaRoutes().size() >= 12; }, 15s))
      << server.mediaRoutes().size() << " routes";

  ASSERT_TRUE(sendWhenOpen(c, "from c"));
  ASSERT_TRUE(sendWhenOpen(b, "from b"));
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        return b.recorder->has("dc-message:from c") && c.recorder->has("dc-message:from b") &&
               a.recorder->has("dc-message:from b") && a.recorder->has("dc-message:from c");
      },
      15s))
      << ::testing::PrintToString(a.recorder->events());
  EXPECT_EQ(a.client->sendMessageByDataChannel("from a", 0, true), -1);
  EXPECT_EQ(a.client->sendMessageByDataChannel("from a", 602, false), -1);

  c.client->releaseClient();
  b.client->releaseClient();
  a.client->releaseClient();
}

}  // namespace
