// Session clients in the data-channel signalling mode against the local room server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/common/client_e2e_fixture.h"

namespace {

using namespace std::chrono_literals;

class DataChannelModeRoom : public client_test::ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  Party joinInDataChannelMode(int64_t userId) {
    Party party;
    auto settings = std::make_shared<RTCSettingContext>();
    settings->setEnablePruneSignal(true);
    party.client = RTCClient::initWithDelegate(party.recorder, "app", roomserver::kDevelopmentToken,
                                               true, settings);
    party.client->createPeerConnectionFactory();
    party.client->allocatePeerConnection(0, 1, false, userId);
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    party.client->connectToRoomWithId("room-1", userId, "user" + std::to_string(userId), false);
    return party;
  }
};

// The log-in is the single join: both connections get the server's descriptions from its
// reply and the publisher's answer completes the publish; nothing else goes over the WebSocket.
TEST_F(DataChannelModeRoom, JoinsWithOneMessageAndPublishes) {
  Party a = joinInDataChannelMode(701);
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        return a.client->isJoinedRoom() && a.recorder->has("step:lsdp") &&
               a.recorder->has("local-stream:11");
      },
      15s))
      << ::testing::PrintToString(a.recorder->events());
  EXPECT_EQ(server.requestsOfKind("qrtc_join").size(), 1u);
  for (const auto& request : server.allRequests()) {
    EXPECT_TRUE(request.kind == "qrtc_join" || request.kind == "keepalive") << request.text;
  }
  a.client->releaseClient();
}

}  // namespace
