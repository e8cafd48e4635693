// The session client in the data-channel signalling mode, its signalling channel on a fake socket
// and the server's side scripted: the single join goes out on open, the reply's facts become the
// connections' remote descriptions, and texts travel between the data channels and the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_client_signal_state.h"
#include "common/rtc_render_step.h"
#include "native/rtc_media_channel.h"
#include "sdk/model/rtc_message_info.h"
#include "signal/media_target.h"
#include "tests/signal/signal_test_support.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/recording_data_channel.h"

namespace {

using platform::test::RecordingDataChannel;
using signal_test::FakeWebSocket;

// The scripted reply hands out the room, session and handle ids, while the user id is the client's
// own. All five differ, so an assertion that finds 2001 or 5001 proves which side's handle it got.
// The user and room ids also appear as literals, 7 and 3001, in the text the grades test expects,
// so the two must change together.
constexpr int64_t kUser = 7;
constexpr int64_t kRoom = 3001;
constexpr int64_t kSession = 1001;
constexpr int64_t kPublisherHandle = 2001;
constexpr int64_t kSubscriberHandle = 5001;

// Some calls arrive on the engine's or the session's thread, hence the lock.
class Recorder : public RTCClientDelegate {
 public:
  // Returns a copy made under the lock, so a test can search or print the list while other threads
  // go on adding to it.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Matches a whole event, not a prefix. The lock is taken inside events(), so this must not be
  // called with mutex_ held: std::mutex is not recursive.
  bool has(const std::string& event) {
    auto list = events();
    return std::find(list.begin(), list.end(), event) != list.end();
  }
  void didChangeSignalChannelState(RTCClient&, int64_t state) override {
    add("signal:" + std::to_string(state));
  }
  // The two digits are the publishing flag and then the result, so "local-stream:11" means a
  // publish that succeeded and "local-stream:10" one that failed.
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t, bool result) override {
    add(std::string("local-stream:") + (publishing ? "1" : "0") + (result ? "1" : "0"));
  }
  void didNotifyRenderStepEvent(RTCClient&, int32_t step) override {
    add("step:" + std::to_string(step));
  }
  void didNotifyMessageArrival(RTCClient&, std::shared_ptr<RtcMessageInfo> message) override {
    add("dc-message:" + message->message.value_or(""));
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class DataChannelModeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory has to be in place before the client connects, since it is what puts the fake in
    // the place of a real socket. It captures the fixture and keeps the latest socket and URL for
    // the tests to inspect.
    RtcSignalChannelMS::setWebSocketFactory(
        [this](const std::string& url, platform::WebSocketOptions,
               std::weak_ptr<platform::WebSocketDelegate> receiver) {
          socket = std::make_shared<FakeWebSocket>(receiver);
          socketUrl = url;
          return socket;
        });
    settings->setEnablePruneSignal(true);
    client = RTCClient::initWithDelegate(recorder, "app", "token", true, settings);
    client->createPeerConnectionFactory();
  }
  // Work that the release leaves on the session's queue or the main queue is run here, while the
  // fixture that callbacks may refer to still exists. The factory is cleared last because it holds
  // a raw pointer to this fixture. Some tests have already released the client, so the release
  // here can be the second one.
  void TearDown() override {
    client->releaseClient();
    drainSession();
    pump.pumpPending();
    RtcSignalChannelMS::setWebSocketFactory(nullptr);
  }

  // Each empty sync returns once the work queued ahead of it has run. Several rounds are made
  // because that work may queue more: a task that posts a second, which posts a third, is through
  // after three rounds. The number is fixed, so a longer chain of follow-ups would need more.
  static void drainSession() {
    for (int i = 0; i < 4; ++i) RtcMediaChannel::dataChannelQueue()->sync([] {});
  }

  // Allocation comes first because the join carries facts from both connections. The host and port
  // are only placeholders for the URL, as the factory answers with the fake socket whatever the
  // address is.
  void allocateAndConnect() {
    client->allocatePeerConnection(0, 1, false, kUser);
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", "1", false);
    client->connectToRoomWithId("room-1", kUser, "alice", false);
  }

  // The join frame, once both connections' offers and the open socket are there.
  Json::Value waitForJoin() {
    // Stays null if the wait times out. The failure is recorded with EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value, so callers check for null
    // themselves.
    Json::Value join;
    EXPECT_TRUE(pump.pumpUntil([&] {
      // The socket is created by the factory during connecting, so the first rounds of the pump
      // may find none yet.
      if (!socket) return false;
      for (const auto& frame : socket->sent()) {
        if (frame["qrtc"].asString() == "qrtc_join") join = frame;
      }
      return !join.isNull();
    }));
    return join;
  }

  // The server answers with the client's own facts of each side, as a loop-back peer would.
  static Json::Value joinedReply(const Json::Value& join) {
    Json::Value reply;
    reply["janus"] = "qrtc_joined";
    reply["session_id"] = Json::Int64(kSession);
    reply["data"]["roomId"] = Json::Int64(kRoom);
    reply["data"]["mediaserver"]["ip"] = "127.0.0.1";
    reply["data"]["mediaserver"]["port"] = 40000;
    for (const auto& side : join["body"]["participants"]) {
      const Json::Value& facts = side["sdpInfo"];
      Json::Value p;
      p["ptype"] = side["ptype"];
      // The two sides of the join are told apart by ptype: "publisher" gets handle 2001 and the
      // other one 5001. Later lookups by handle rely on this pairing.
      p["handleId"] = Json::Int64(side["ptype"].asString() == "publisher" ? kPublisherHandle
                                                                          : kSubscriberHandle);
      p["sdpInfo"]["serverIceUfrag"] = facts["clientIceUfrag"];
      p["sdpInfo"]["serverIcePwd"] = facts["clientIcePwd"];
      p["sdpInfo"]["serverDtlsFingerprint"] = facts["clientDtlsFingerprint"];
      // In DTLS setup terms the passive end waits, so this answer leaves the client to open the
      // handshake.
      p["sdpInfo"]["serverDtlsRole"] = "passive";
      reply["data"]["participants"].append(p);
    }
    return reply;
  }

  // Takes the client through the whole join: allocate, connect, wait for the join frame, answer it
  // with its own facts. It is done only when both the lsdp step and a successful local publish
  // have been reported, as either may come first.
  void joinRoom() {
    allocateAndConnect();
    const Json::Value join = waitForJoin();
    ASSERT_FALSE(join.isNull());
    socket->deliver(joinedReply(join));
    ASSERT_TRUE(pump.pumpUntil([&] {
      return recorder->has("step:" + std::to_string(RtcRenderStepLsdp)) &&
             recorder->has("local-stream:11");
    })) << ::testing::PrintToString(recorder->events());
  }

  // Members are destroyed in reverse order, so with the pump declared first it outlives the
  // client, the recorder and the socket.
  platform::MainQueuePump pump;
  std::shared_ptr<RTCSettingContext> settings = std::make_shared<RTCSettingContext>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<RTCClient> client;
  std::shared_ptr<FakeWebSocket> socket;
  std::string socketUrl;
};

TEST_F(DataChannelModeClient, AllocationPreparesBothConnectionsAndTheSessionChannels) {
  client->allocatePeerConnection(0, 1, false, kUser);
  EXPECT_TRUE(client->isEnableMeidaChannel());
  EXPECT_TRUE(client->isEnableMultiStream());
  ASSERT_TRUE(client->mediaChannel());
  ASSERT_TRUE(client->publisherPeerConnection());
  ASSERT_TRUE(client->subscriberPeerConnection());
  // Direction 0 is the publisher connection and 1 the subscriber. QRTC_CLIENT_SIGNAL occurs under
  // both, so a label alone does not identify a channel; the pair of direction and type does.
  const struct {
    int64_t direction, type;
    const char* label;
  } routes[] = {{0, 0, "QRTC_CLIENT_P2P_MESSAGE"},
                {0, 1, "QRTC_CLIENT_MESSAGE"},
                {0, 2, "QRTC_CLIENT_UNRELIABLE_MESSAGE"},
                {0, 3, "QRTC_CLIENT_BROADCAST_EVENT"},
                {0, 4, "QRTC_CLIENT_SIGNAL"},
                {0, 5, "QRTC_CLIENT_P2P_EVENT"},
                {1, 0, "QRTC_CLIENT_SIGNAL"}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.label);
    auto channel = client->dataChannelForMessage(route.direction, route.type);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->label(), route.label);
  }
}

// The allocation makes what the session publishes, read as the data-channel session and the
// join read it: a client made without settings publishes audio and video like a fresh settings
// object, and only a session with neither makes no connection at all.
TEST_F(DataChannelModeClient, AllocationFollowsTheKindsTheSessionPublishes) {
  struct Case {
    const char* name;
    std::optional<RtcLocalMediaKinds> settingsKinds;  // none: the client has no settings
    bool audio, video;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, true, true},
      {"audio and video", RtcLocalMediaKinds{true, true}, true, true},
      {"audio only", RtcLocalMediaKinds{true, false}, true, false},
      {"video only", RtcLocalMediaKinds{false, true}, false, true},
      {"neither", RtcLocalMediaKinds{false, false}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null for the "no settings" case, which is a different input from settings with both
    // kinds on, though the expected result is the same.
    std::shared_ptr<RTCSettingContext> caseSettings;
    if (c.settingsKinds) {
      caseSettings = std::make_shared<RTCSettingContext>();
      caseSettings->setHasAudio(c.settingsKinds->audio);
      caseSettings->setHasVideo(c.settingsKinds->video);
    }
    // Replaces the client from SetUp or from the previous round. It is released and its session
    // work drained first, so that nothing of it runs into the next case; the last client is left
    // to TearDown.
    client->releaseClient();
    drainSession();
    client = RTCClient::initWithDelegate(recorder, "app", "token", true, caseSettings);
    client->createPeerConnectionFactory();
    client->allocatePeerConnection(0, 1, false, kUser);

    const bool connections = c.audio || c.video;
    ASSERT_TRUE(client->mediaChannel());
    // With neither kind published there are no connections, yet the session object still exists
    // and reports screen sharing. So "neither" expects true here, and "audio only" expects false.
    EXPECT_EQ(client->mediaChannel()->isScreenSharing(), !connections);
    EXPECT_EQ(client->trackForMediaTarget(kMediaTargetAudio) != nullptr, c.audio);
    EXPECT_EQ(client->trackForMediaTarget(kMediaTargetVideo) != nullptr, c.video);
    EXPECT_EQ(client->subscriberPeerConnection() != nullptr, connections);
    auto publisher = client->publisherPeerConnection();
    ASSERT_EQ(publisher != nullptr, connections);
    // Only the "neither" case gets here without a publisher, and it has no senders to look at.
    if (!publisher) continue;
    std::vector<std::string> sent;
    for (const auto& sender : publisher->senders()) {
      if (auto track = sender->track()) sent.push_back(track->kind());
    }
    std::vector<std::string> expected;
    if (c.audio) expected.push_back("audio");
    if (c.video) expected.push_back("video");
    // The order of the senders is not part of what is tested. The expected list is built as audio,
    // then video, which is already sorted, so only this one needs sorting.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, expected);
  }
}

TEST_F(DataChannelModeClient, JoinsWithOneMessageAndAppliesTheServersFacts) {
  joinRoom();
  EXPECT_NE(socketUrl.find("&enablePruneSignal=true"), std::string::npos) << socketUrl;
  EXPECT_FALSE(recorder->has("signal:" + std::to_string(RTCClientSignalStateFailed)));
  EXPECT_TRUE(client->isJoinedRoom());
  EXPECT_EQ(client->publisherHandleId(), kPublisherHandle);

  // Only the join went out on the WebSocket: no log-in, publish or subscribe request.
  std::vector<std::string> kinds;
  for (const auto& frame : socket->sent()) {
    const std::string kind =
        frame.isMember("qrtc") ? frame["qrtc"].asString() : frame["janus"].asString();
    // Keepalives depend on timing, so they are left out. Everything else must match the list
    // exactly, which also catches a join sent twice.
    if (kind != "keepalive") kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"qrtc_join"});

  auto subscriber = client->subscriberPeerConnection();
  ASSERT_TRUE(subscriber->remoteDescription());
  // The two connections negotiate in opposite directions: on the subscriber the server's facts
  // become an offer that the client answers, while on the publisher they become the answer to the
  // client's own offer.
  EXPECT_EQ(subscriber->remoteDescription()->type(), RTCSdpType::Offer);
  ASSERT_TRUE(subscriber->localDescription());
  EXPECT_EQ(subscriber->localDescription()->type(), RTCSdpType::Answer);
  auto publisher = client->publisherPeerConnection();
  ASSERT_TRUE(publisher->remoteDescription());
  EXPECT_EQ(publisher->remoteDescription()->type(), RTCSdpType::Answer);
  EXPECT_TRUE(client->janusConnectionForHandleId(kPublisherHandle));
  ASSERT_TRUE(client->janusConnectionForHandleId(kSubscriberHandle));
  EXPECT_EQ(client->janusConnectionForHandleId(kSubscriberHandle)->connection, subscriber);
}

TEST_F(DataChannelModeClient, TextsTravelBetweenTheDataChannelsAndTheSession) {
  joinRoom();
  // Recording channels take the place of the session's channels after the join: six for the
  // publisher, types 0 to 5, and one for the subscriber. Whatever the session sends from here on
  // can be read back from them.
  std::vector<std::shared_ptr<RecordingDataChannel>> channels;
  for (int64_t type = 0; type <= 5; ++type) {
    channels.push_back(std::make_shared<RecordingDataChannel>("pub" + std::to_string(type)));
    client->setDataChannelForMessage(0, type, channels.back());
  }
  channels.push_back(std::make_shared<RecordingDataChannel>("sub"));
  client->setDataChannelForMessage(1, 0, channels.back());

  EXPECT_EQ(client->sendMessageByDataChannel("hello", 9, true), 0);
  // Sending goes through the session's queue, so the channels are read only after it has drained.
  drainSession();
  std::vector<std::string> sent;
  for (const auto& channel : channels)
    for (const auto& text : channel->sent()) sent.push_back(channel->label() + " " + text);
  // One text over all seven channels shows that the message went out once and was not repeated on
  // another channel.
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
  EXPECT_NE(sent[0].find("hello"), std::string::npos) << sent[0];

  // A text received on any channel goes to the session, which tells the application.
  const std::string text =
      R"({"type":"QRTC_CLIENT_MESSAGE","from":9,"data":{"event":"usermessage","message":"hi"}})";
  client->dataChannelDidReceiveMessageWithBuffer(channels.back(), RTCDataBuffer(text, true));
  drainSession();
  EXPECT_TRUE(pump.pumpUntil([&] { return recorder->has("dc-message:hi"); }))
      << ::testing::PrintToString(recorder->events());
  // The application gets the inner message "hi", not the JSON envelope around it.
  EXPECT_FALSE(recorder->has("dc-message:" + text));
}

// The network-down states and the end-to-end delays find the user of a received stream
// through the data-channel session's book: the signalling channel knows no SSRCs in this mode.
TEST_F(DataChannelModeClient, ReceivedStreamsAreTracedToTheirUsersThroughTheSession) {
  joinRoom();
  auto session = client->mediaChannel();
  const std::string publishers =
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"publishers","publishers":[)"
      R"({"userId":9,"nickName":"bob","display":"bob","streams":[)"
      R"({"mid":"v9","type":"video","connected":true}]}]}})";
  // The receive tracks reach the session once the subscriber connection receives.
  ASSERT_TRUE(pump.pumpUntil([&] {
    // The announcement is repeated in each round because the receive tracks may not have reached
    // the session when an earlier one was processed. The wait ends once a video track is listed as
    // subscribed.
    session->processMessage(publishers);
    drainSession();
    return !session->subscribedVideoTrackDict().empty();
  }));
  const std::string mid = session->subscribedVideoTrackDict().begin()->first;
  const std::string ssrc = session->midSsrcDict()[mid];
  ASSERT_EQ(session->getUserIDBySSRC(ssrc), 9);

  // The report carries the SSRC just traced to user 9, both in its id and in its values. The delay
  // of 140 should therefore come back under user 9, and the network-down map should gain an entry
  // for that user.
  const std::vector<RTCLegacyStatsReport> reports = {{0,
                                                      "ssrc",
                                                      "ssrc_" + ssrc + "_recv",
                                                      {{"ssrc", ssrc},
                                                       {"mediaType", "video"},
                                                       {"googFrameWidthReceived", "320"},
                                                       {"googEndToEndTime", "140"},
                                                       {"networkDownLevel", "0"}}}};
  bool done = false;
  // The polling methods are run on the client's owner queue. The lambda refers to locals of this
  // test, which stay valid because the test waits for done before going on.
  RTCClient::ownerQueue().post(client, [&](RTCClient& c) {
    c.pollNetworkDownState(reports);
    c.recordE2EDelays(reports);
    done = true;
  });
  ASSERT_TRUE(pump.pumpUntil([&] { return done; }));
  ASSERT_TRUE(client->userIdNetDownStateMap());
  EXPECT_EQ(client->userIdNetDownStateMap()->count(9), 1u);
  EXPECT_EQ(client->remoteE2EDelay(9), 140);
}

TEST_F(DataChannelModeClient, ReleaseBeforeTheJoinClosesThePreallocatedConnections) {
  allocateAndConnect();
  // The test keeps its own references, so the state of these objects can still be checked after
  // the client has been released. No reply to the join is ever delivered here.
  auto publisher = client->publisherPeerConnection();
  auto subscriber = client->subscriberPeerConnection();
  auto session = client->mediaChannel();
  ASSERT_TRUE(publisher && subscriber && session);
  client->releaseClient();
  EXPECT_TRUE(session->isReleased());
  EXPECT_EQ(publisher->connectionState(), RTCPeerConnectionState::Closed);
  EXPECT_EQ(subscriber->connectionState(), RTCPeerConnectionState::Closed);
}

// A released client has no settings left, though the kinds it reads from none are both: an
// allocation then makes no connection rather than reading the settings it no longer has.
TEST_F(DataChannelModeClient, AllocationAfterTheReleaseMakesNoConnection) {
  client->releaseClient();
  drainSession();
  client->allocatePeerConnection(0, 1, false, kUser);
  EXPECT_FALSE(client->publisherPeerConnection());
  EXPECT_FALSE(client->subscriberPeerConnection());
}

// ---- The network-quality grades in this mode ----

class DataChannelModeGrades : public DataChannelModeClient {};

// The own grades go to the room as the session's broadcast user state on the publisher's
// broadcast-event channel, the grade text inside it exactly as in the default mode.
TEST_F(DataChannelModeGrades, BroadcastIsAUserStreamStateOnThePublishersBroadcastChannel) {
  joinRoom();
  // Keyed by side as well as label, because QRTC_CLIENT_SIGNAL exists on both connections and
  // would otherwise collide.
  std::map<std::string, std::shared_ptr<RecordingDataChannel>> channels;
  // Indexed by message type, so the order matters: type 3 is the broadcast-event channel that the
  // expected text names.
  const char* publisherLabels[] = {
      "QRTC_CLIENT_P2P_MESSAGE",     "QRTC_CLIENT_MESSAGE", "QRTC_CLIENT_UNRELIABLE_MESSAGE",
      "QRTC_CLIENT_BROADCAST_EVENT", "QRTC_CLIENT_SIGNAL",  "QRTC_CLIENT_P2P_EVENT"};
  for (int64_t type = 0; type <= 5; ++type) {
    auto channel = std::make_shared<RecordingDataChannel>(publisherLabels[type]);
    channels["publisher " + channel->label()] = channel;
    client->setDataChannelForMessage(0, type, channel);
  }
  auto subscriber = std::make_shared<RecordingDataChannel>("QRTC_CLIENT_SIGNAL");
  channels["subscriber QRTC_CLIENT_SIGNAL"] = subscriber;
  client->setDataChannelForMessage(1, 0, subscriber);

  bool done = false;
  RTCClient::ownerQueue().post(client, [&](RTCClient& c) {
    // The first argument is the sending grade and the second the receiving one: 2 and 3 come out
    // as txquality 2 and rxquality 3.
    c.broadcastNetworkQuality(2, 3);
    done = true;
  });
  ASSERT_TRUE(pump.pumpUntil([&] { return done; }));
  drainSession();
  std::vector<std::string> sent;
  for (const auto& [label, channel] : channels)
    for (const auto& text : channel->sent()) sent.push_back(label + " " + text);
  // The grades are JSON text held in a string field of the outer JSON, so their quotes appear
  // escaped. In a raw string literal the backslashes are real characters of the expected text.
  const std::string grades = R"({\"rxquality\":3,\"txquality\":2,\"type\":1,\"userid\":7,)"
                             R"(\"version\":100})";
  // The comparison is by exact text, so key order, the absence of spaces and the final newline all
  // count. The leading words are the map key, which ties the text to the publisher's broadcast
  // channel; the two streams are the audio and video the client publishes.
  const std::string expected =
      R"(publisher QRTC_CLIENT_BROADCAST_EVENT {"data":{"broadcastInfo":")" + grades +
      R"(","event":"userstreamstate","nickname":"alice","roomId":3001,)"
      R"("streams":[{"mid":"0","sending":true,"type":"audio"},)"
      R"({"mid":"1","sending":true,"type":"video"}],"userId":7},)"
      R"("type":"QRTC_CLIENT_BROADCAST_EVENT"})"
      "\n";
  EXPECT_EQ(sent, std::vector<std::string>{expected});
}

}  // namespace
