// Session clients against the local room server over a real WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/live_objects.h"
#include "tests/common/client_e2e_fixture.h"
#include "tools/roomserver/room_core.h"

namespace {

using client_test::ClientEndToEnd;

TEST_F(ClientEndToEnd, TwoClientsJoinPublishAndLeaveInOrder) {
  Party a = join(101);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  Party b = join(102);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.client->isJoinedRoom(); }));
  EXPECT_EQ(a.recorder->states(),
            (std::vector<int64_t>{RTCClientSignalStateConnecting, RTCClientSignalStateConnected}));

  // Each publishes: a local camera track, the publish "configure" and the applied answer.
  EXPECT_TRUE(a.recorder->has("local-video:ARDAMSv0"));
  ASSERT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("configure").size() >= 2; }))
      << ::testing::PrintToString(a.recorder->events());
  EXPECT_TRUE(pump.pumpUntil([&] { return a.recorder->has("local-stream:11"); }))
      << ::testing::PrintToString(a.recorder->events());

  // Messages over the signalling channel reach the other client.
  EXPECT_EQ(a.client->sendMessageBySignalChannel("hello from a"), 0);
  EXPECT_TRUE(pump.pumpUntil([&] { return b.recorder->has("signal-message:hello from a"); }))
      << ::testing::PrintToString(b.recorder->events());

  // Each subscribes to the other: offer applied, answer sent with "start", streams reported.
  for (Party* party : {&a, &b}) {
    const std::string other = party == &a ? "102" : "101";
    EXPECT_TRUE(pump.pumpUntil([&] {
      return party->recorder->has("remote-stream:" + other + ":11") &&
             party->recorder->has("remote-video:" + other) && party->recorder->has("step:lsdp");
    })) << ::testing::PrintToString(party->recorder->events());
  }
  EXPECT_TRUE(a.recorder->has("step:webrtcup"));  // the publisher's media path is up
  EXPECT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("start").size() >= 2; }));

  // A third client joining later is subscribed by both.
  Party c = join(103);
  ASSERT_TRUE(pump.pumpUntil([&] { return c.client->isJoinedRoom(); }));
  EXPECT_TRUE(pump.pumpUntil([&] {
    return a.recorder->has("remote-stream:103:11") && b.recorder->has("remote-stream:103:11") &&
           c.recorder->has("remote-stream:101:11") && c.recorder->has("remote-stream:102:11");
  })) << ::testing::PrintToString(a.recorder->events());
  c.client->releaseClient();

  a.client->releaseClient();
  b.client->releaseClient();
  ASSERT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("destroy").size() >= 3; }));
  EXPECT_EQ(server.requestsOfKind("leave").size(), 3u);
  // "leave" goes before "destroy" on each connection.
  for (uint64_t connection : server.connections()) {
    std::vector<std::string> kinds;
    for (const auto& request : server.requests(connection)) kinds.push_back(request.kind);
    auto leave = std::find(kinds.begin(), kinds.end(), "leave");
    auto destroy = std::find(kinds.begin(), kinds.end(), "destroy");
    if (destroy != kinds.end()) {
      EXPECT_LT(leave, destroy);
    }
  }
  EXPECT_EQ(a.client->rtcClientClosedState(), 1);
}

TEST_F(ClientEndToEnd, RefusedTokenReportsTheFailure) {
  Party party;
  auto settings = std::make_shared<RTCSettingContext>();
  party.client = RTCClient::initWithDelegate(party.recorder, "app", "wrong token", false, settings);
  party.client->createPeerConnectionFactory();
  RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
  party.client->connectToRoomWithId("room-1", 7, "n", false);
  // The server refuses the log-in: the error reaches the delegate and nothing is joined.
  EXPECT_TRUE(pump.pumpUntil([&] {
    return party.recorder->has("error:" + std::to_string(roomserver::codes::kUnauthorized));
  })) << ::testing::PrintToString(party.recorder->events());
  EXPECT_FALSE(party.client->isJoinedRoom());
  EXPECT_EQ(server.requestsOfKind("configure").size(), 0u);
  party.client->releaseClient();
}

TEST_F(ClientEndToEnd, ServerResetIsAConnectionLoss) {
  Party a = join(201);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  auto connection = server.connectionOfUser("room-1", 201);
  ASSERT_TRUE(connection);
  server.resetConnection(*connection);
  EXPECT_TRUE(pump.pumpUntil([&] {
    auto states = a.recorder->states();
    return std::find(states.begin(), states.end(), RTCClientSignalStateLost) != states.end();
  })) << ::testing::PrintToString(a.recorder->states());
  a.client->releaseClient();
}

// A subscriber answer that the server never confirms ends its round after 10 s: the streams
// that were reported as received are reported as not received.
TEST_F(ClientEndToEnd, AnUnconfirmedSubscriberAnswerReportsTheStreamsAsNotReceived) {
  Party a = join(401);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  auto connection = server.connectionOfUser("room-1", 401);
  ASSERT_TRUE(connection);
  server.setRequestHook([id = *connection](const roomserver::ReceivedRequest& request)
                            -> std::optional<roomserver::ScriptedResponse> {
    if (request.connection == id && request.kind == "start") {
      return roomserver::ScriptedResponse::drop();
    }
    return std::nullopt;
  });
  Party b = join(402);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.recorder->has("remote-stream:402:11"); }))
      << ::testing::PrintToString(a.recorder->events());
  pump.advance(std::chrono::milliseconds(9900));
  EXPECT_FALSE(a.recorder->has("remote-stream:402:10"));
  pump.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(pump.pumpUntil([&] { return a.recorder->has("remote-stream:402:10"); }))
      << ::testing::PrintToString(a.recorder->events());
  a.client->releaseClient();
  b.client->releaseClient();
}

// The server forwards media between the participants through its own engine endpoints.
class ClientMediaEndToEnd : public ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }
};

TEST_F(ClientMediaEndToEnd, MediaFlowsBothWaysAndStatisticsMove) {
  Party a = join(301);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  Party b = join(302);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.client->isJoinedRoom(); }));
  a.client->setShouldGetStats(true);
  b.client->setShouldGetStats(true);
  for (Party* party : {&a, &b}) {
    EXPECT_TRUE(pump.pumpUntil(
        [&] {
          return party->recorder->has("local-stream:11") &&
                 (party->recorder->has("ice:connected") || party->recorder->has("ice:completed"));
        },
        std::chrono::seconds(15)))
        << ::testing::PrintToString(party->recorder->events());
  }
  // Decoded frames reach both remote views, the sender's picture numbers in their pixels.
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        return a.recorder->renderer->numberedFrames > 0 && b.recorder->renderer->numberedFrames > 0;
      },
      std::chrono::seconds(15)))
      << ::testing::PrintToString(a.recorder->events());
  // The subscriber statistics are polled every 2 s (manual clock) and their counters grow.
  for (int i = 0; i < 3; ++i) pump.advance(std::chrono::milliseconds(2000));
  EXPECT_TRUE(pump.pumpUntil([&] { return a.recorder->statsPolls >= 2; }));
  std::shared_ptr<RTCStatsBuilder> builder;
  for (const auto& [handle, record] : a.client->peerConnectionDict()) {
    if (handle != a.client->publisherHandleId()) builder = a.client->subscriberStatsBuilder(handle);
  }
  ASSERT_TRUE(builder);
  ASSERT_TRUE(builder->statsInfo());
  ASSERT_FALSE(builder->statsInfo()->statsRecvVideoDic.empty());
  const auto first = builder->statsInfo()->statsRecvVideoDic.begin()->second;
  EXPECT_GT(platform::statsInt64(first->pVideoRecvPacket), 0);

  // The data channels to the server are open and take messages (the server ends them there).
  EXPECT_EQ(a.client->sendMessageByDataChannel("dc from a", 0, true), 0);
  EXPECT_EQ(b.client->sendMessageByDataChannel("dc from b", 0, true), 0);
  a.client->releaseClient();
  b.client->releaseClient();
  EXPECT_EQ(a.client->publisherPeerConnection()->connectionState(), RTCPeerConnectionState::Closed);

  // With the clients dropped and the server stopped, no engine object is left.
  std::weak_ptr<RTCClient> weakA = a.client;
  a.client.reset();
  b.client.reset();
  server.stop();
  EXPECT_TRUE(pump.pumpUntil([&] { return platform::engineLiveObjects().total() == 0; }))
      << platform::engineLiveObjects().peerConnections << " connections, "
      << platform::engineLiveObjects().dataChannels << " data channels";
  EXPECT_TRUE(weakA.expired());
}

}  // namespace
