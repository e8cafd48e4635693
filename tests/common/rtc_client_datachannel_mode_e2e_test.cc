// Session clients in the data-channel signalling mode against the local room server.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "common/rtc_stats_builder.h"
#include "platform/foundation/json.h"
#include "platform/webrtc/live_objects.h"
#include "tests/common/client_e2e_fixture.h"
#include "tests/platform/webrtc/fixture.h"

namespace {

using namespace std::chrono_literals;

struct Joining {
  int64_t keyExchange = 1;    // 1 dtls, 2 sdes, 3 none
  int32_t streams = 1;        // receiving sections prepared per kind
  std::string display;        // "user<id>" when empty
  int64_t subscribeMode = 0;  // 0 manual, 1 auto, 2 audio-auto
};

class DataChannelModeRoom : public client_test::ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  Party joinInDataChannelMode(int64_t userId, const Joining& how = {}) {
    Party party;
    auto settings = std::make_shared<RTCSettingContext>();
    settings->setEnablePruneSignal(true);
    party.client = RTCClient::initWithDelegate(party.recorder, "app", roomserver::kDevelopmentToken,
                                               true, settings);
    party.client->setKeyExchangeMethod(how.keyExchange);
    party.client->createPeerConnectionFactory();
    party.client->allocatePeerConnection(how.subscribeMode, how.streams, false, userId);
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    const std::string display = how.display.empty() ? "user" + std::to_string(userId) : how.display;
    party.client->connectToRoomWithId("room-1", userId, display, false);
    return party;
  }

  // Packets received so far on the subscriber connection's receiving streams of one kind.
  static int64_t receivedPackets(const Party& party, const std::string& kind) {
    auto connection = party.client->subscriberPeerConnection();
    if (!connection) return 0;
    int64_t packets = 0;
    for (const auto& report : webrtc_test::getStats(*connection)) {
      const auto& values = report.values();
      auto type = values.find("mediaType");
      auto received = values.find("packetsReceived");
      if (report.type() == "ssrc" && type != values.end() && type->second == kind &&
          received != values.end() && report.reportId().find("_recv") != std::string::npos)
        packets += platform::statsInt64(received->second);
    }
    return packets;
  }

  // Receives the other's video on its prepared track, with frames, and its audio.
  static bool receives(const Party& party, int64_t from) {
    return party.recorder->has("remote-video:" + std::to_string(from)) &&
           party.recorder->framesFrom(from) > 0 && receivedPackets(party, "audio") > 0;
  }

  // The SSRCs under which the server sends `from`'s streams to `to`'s subscriber connection.
  std::set<uint32_t> sectionsFed(int64_t from, int64_t to) {
    std::set<uint32_t> ssrcs;
    auto source = server.handlesOfUser("room-1", from);
    auto target = server.handlesOfUser("room-1", to);
    if (!source || !target) return ssrcs;
    for (const auto& route : server.mediaRoutes())
      if (route.from == source->first && route.to == target->second) ssrcs.insert(route.toSsrc);
    return ssrcs;
  }

  static std::string leftOver(const platform::EngineLiveObjects& before) {
    const auto now = platform::engineLiveObjects();
    return "factories " + std::to_string(now.factories - before.factories) + ", connections " +
           std::to_string(now.peerConnections - before.peerConnections) + ", data channels " +
           std::to_string(now.dataChannels - before.dataChannels) + ", tracks " +
           std::to_string(now.tracks - before.tracks) + ", sources " +
           std::to_string(now.sources - before.sources) + ", associations " +
           std::to_string(now.sctpAssociations - before.sctpAssociations) + ", attachments " +
           std::to_string(now.networkAttachments - before.networkAttachments) + ", streams " +
           std::to_string(now.mediaStreams - before.mediaStreams);
  }

  // What the WebSocket may carry in this mode, both ways.
  void expectOnlyTheJoinOnTheWebSockets() {
    static const std::set<std::string> kRequests = {"qrtc_join", "keepalive", "leave", "destroy"};
    for (const auto& request : server.allRequests())
      EXPECT_TRUE(kRequests.count(request.kind)) << request.text;
    static const std::set<std::string> kReplies = {"qrtc_joined", "ack", "success", "event"};
    for (uint64_t connection : server.connections()) {
      for (const auto& message : server.sentMessages(connection)) {
        const std::string kind = platform::jsonAsString(message["janus"]).value_or("");
        EXPECT_TRUE(kReplies.count(kind)) << platform::jsonCompact(message).value_or("");
      }
    }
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

// A client in default mode in the same room: it and a data-channel client receive each other
// and each other's room messages, each in its own mode's signalling; the default-mode client's
// raw data-channel texts do not reach the other, which reads its channels as the server's
// protocol.
TEST_F(DataChannelModeRoom, ADefaultModeClientAndADataChannelClientReachEachOther) {
  Party a = joinInDataChannelMode(701, {1, 2, ""});
  Party d = join(704);
  ASSERT_TRUE(pump.pumpUntil(
      [&] {
        return receives(a, 704) && d.recorder->has("remote-video:701") &&
               d.recorder->framesFrom(701) > 0;
      },
      20s))
      << ::testing::PrintToString(a.recorder->events()) << "\n"
      << ::testing::PrintToString(d.recorder->events());

  // In default mode the text goes as it is: one that looks like the data-channel protocol's.
  const uint64_t rawBefore = server.dataMessagesReceived("room-1", 704);
  d.client->sendMessageByDataChannel(
      R"({"type":"QRTC_CLIENT_MESSAGE","from":9,"data":{"event":"usermessage","message":"raw"}})",
      0, true);
  // The server has relayed or dropped the raw text before the next messages set out, so that 701
  // has been sent whatever it was to get of it by the time those have arrived.
  ASSERT_TRUE(
      pump.pumpUntil([&] { return server.dataMessagesReceived("room-1", 704) > rawBefore; }, 10s));
  d.client->sendMessageBySignalChannel("from 704");
  a.client->sendMessageByDataChannel("from 701", 0, true);
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        return a.recorder->has("dc-message:from 704") && d.recorder->has("signal-message:from 701");
      },
      10s))
      << ::testing::PrintToString(a.recorder->events()) << "\n"
      << ::testing::PrintToString(d.recorder->events());
  EXPECT_FALSE(a.recorder->has("dc-message:raw"));
  a.client->releaseClient();
  d.client->releaseClient();
}

// In the auto mode the server subscribes the client to the others' streams, those already in
// the room and those arriving later, and the client receives them on its prepared tracks.
TEST_F(DataChannelModeRoom, AutoModeClientReceivesWhatTheServerRoutesToIt) {
  Party before = joinInDataChannelMode(701);
  ASSERT_TRUE(pump.pumpUntil([&] { return before.recorder->has("step:webrtcup"); }, 15s));
  Joining automatic;
  automatic.streams = 2;
  automatic.subscribeMode = 1;
  Party a = joinInDataChannelMode(702, automatic);
  Party later = joinInDataChannelMode(703);
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        return a.recorder->has("remote-video:701") && a.recorder->has("remote-video:703") &&
               a.recorder->framesFrom(701) > 0 && a.recorder->framesFrom(703) > 0 &&
               receivedPackets(a, "audio") > 0;
      },
      20s))
      << ::testing::PrintToString(a.recorder->events());
  for (Party* party : {&before, &a, &later}) party->client->releaseClient();
}

class DataChannelModeKeyExchange : public DataChannelModeRoom,
                                   public ::testing::WithParamInterface<int64_t> {};

// Two clients receive each other on their prepared tracks and exchange messages; a third one,
// whose arrival hears of the two in a compressed room event and receives one of them, takes
// the place of the second on the first one's only receiving section once the second is
// unsubscribed. Past the joins only
// the data channels carry the session's signalling, and after everyone has left nothing of
// the engine remains.
TEST_P(DataChannelModeKeyExchange, ClientsReceiveEachOtherAndSwitchUsersOnTheirSections) {
  const auto before = platform::engineLiveObjects();
  // Names long enough that the room event listing two users goes compressed.
  const std::string padding(300, 'x');
  Joining how{GetParam(), 1, ""};
  how.display = "user701" + padding;
  Party a = joinInDataChannelMode(701, how);
  how.display = "user702" + padding;
  Party b = joinInDataChannelMode(702, how);
  ASSERT_TRUE(pump.pumpUntil([&] { return receives(a, 702) && receives(b, 701); }, 20s))
      << ::testing::PrintToString(a.recorder->events()) << "\n"
      << ::testing::PrintToString(b.recorder->events());

  a.client->sendMessageByDataChannel("hello from 701", 0, true);
  b.client->sendMessageByDataChannel("only for 701", 701, true);
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        return b.recorder->has("dc-message:hello from 701") &&
               a.recorder->has("dc-message:only for 701");
      },
      10s));

  how.display = "user703";
  Party c = joinInDataChannelMode(703, how);
  EXPECT_TRUE(pump.pumpUntil([&] { return receives(c, 701) || receives(c, 702); }, 20s))
      << ::testing::PrintToString(c.recorder->events());
  const std::set<uint32_t> section = sectionsFed(702, 701);
  EXPECT_EQ(section.size(), 2u);
  EXPECT_TRUE(sectionsFed(703, 701).empty());

  a.client->setSubscribeState(false, true, true, {702});
  // The client frees its section when the response comes.
  ASSERT_TRUE(pump.pumpUntil(
      [&] { return a.recorder->has("remote-stream:702:01") && sectionsFed(702, 701).empty(); },
      10s));
  a.client->setSubscribeState(true, true, true, {703});
  EXPECT_TRUE(pump.pumpUntil(
      [&] { return a.recorder->has("remote-video:703") && sectionsFed(703, 701) == section; }, 10s))
      << ::testing::PrintToString(a.recorder->events());
  EXPECT_FALSE(c.recorder->has("dc-message:only for 701"));
  EXPECT_GT(server.dataMessagesReceived("room-1", 701, true), 0u);
  expectOnlyTheJoinOnTheWebSockets();

  for (Party* party : {&a, &b, &c}) {
    party->client->releaseClient();
    party->client.reset();
  }
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        return server.sessionCount() == 0 &&
               platform::engineLiveObjects().total() == before.total();
      },
      15s))
      << "sessions " << server.sessionCount() << "; left: " << leftOver(before);
  expectOnlyTheJoinOnTheWebSockets();
}

INSTANTIATE_TEST_SUITE_P(KeyExchange, DataChannelModeKeyExchange, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return std::string(info.param == 1   ? "Dtls"
                                              : info.param == 2 ? "Sdes"
                                                                : "None");
                         });

}  // namespace
