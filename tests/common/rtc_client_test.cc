/*
 * Checks the helpers for signalling URLs, states and codes, then drives an RTCClient whose
 * signalling channel is replaced by a recording one. The fixture's factory gives each new channel
 * to both client and fixture, so a test acts on the client and then reads the calls the channel
 * noted and the callbacks the delegate stored. A channel exists only after a connect that gets as
 * far as the factory. The test's thread is the main queue, so work posted there waits until the
 * test pumps it. The signal server address is static and is used up by the next connect.
 */
#include "common/rtc_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtc_error_info_code.h"
#include "common/rtc_signal_url.h"
#include "platform/foundation/rtc_utilities.h"
#include "platform/log/log.h"
#include "tests/common/recording_signal_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"

namespace {

// Compares whole URLs, so the order of the query keys is fixed too. enable_multistream is written
// whether true or false, while compulsive and enablePruneSignal appear only when they are set.
TEST(SignalUrl, QueryKeysFlagsAndEncoding) {
  struct Case {
    const char* name;
    RtcSignalUrlRequest request;
    const char* base;
    const char* url;
  };
  // No server is given, so the URL takes the default scheme and host and shows no port.
  RtcSignalUrlRequest plain;
  plain.appId = "A";
  plain.roomName = "R";
  plain.userId = 7;
  plain.token = "T";
  RtcSignalUrlRequest full = plain;
  full.server = {"h", "8443", "ws"};
  full.multiStream = true;
  full.compulsive = true;
  full.mediaChannel = true;
  // Each value is percent-encoded by itself: the space becomes %20, the slash %2F and the
  // ampersand %26, so a room name cannot add a query key. The empty port leaves out the colon, the
  // empty scheme gives wss, and the negative user id keeps its sign.
  RtcSignalUrlRequest encoded = plain;
  encoded.roomName = "my room/&x";
  encoded.token = "a b&c/d";
  encoded.userId = -12;
  encoded.server = {"host name", "", ""};
  const Case cases[] = {
      {"defaults", plain, "wss://signal.rtc-room.example/janus",
       "wss://signal.rtc-room.example/janus?appid=A&roomname=R&uid=7&token=T"
       "&enable_multistream=false"},
      {"every flag", full, "ws://h:8443/janus",
       "ws://h:8443/janus?appid=A&roomname=R&uid=7&token=T&enable_multistream=true"
       "&compulsive=true&enablePruneSignal=true"},
      {"encoded values", encoded, "wss://host%20name/janus",
       "wss://host%20name/janus?appid=A&roomname=my%20room%2F%26x&uid=-12"
       "&token=a%20b%26c%2Fd&enable_multistream=false"},
  };
  for (const Case& c : cases) {
    auto url = buildSignalUrl(c.request);
    ASSERT_TRUE(url) << c.name;
    EXPECT_EQ(url->baseUrl, c.base) << c.name;
    EXPECT_EQ(url->url, c.url) << c.name;
    // The search includes the key and the ampersand that follows the token, because a token as
    // short as T could turn up elsewhere in the URL. The token is encoded first, since that is the
    // form it would have there.
    EXPECT_EQ(
        url->maskedUrl.find("token=" + RTCUtilities::encodeUrlComponent(c.request.token) + "&"),
        std::string::npos)
        << c.name;
  }
  // A scheme that starts with a digit and a port with a letter in it are refused: the result is
  // empty, not a URL with defaults put in.
  RtcSignalUrlRequest bad = plain;
  bad.server = {"h", "80", "1ws"};
  EXPECT_FALSE(buildSignalUrl(bad));
  bad.server = {"h", "80x", "ws"};
  EXPECT_FALSE(buildSignalUrl(bad));
}

TEST(SignalUrl, ChannelStatesMapToClientStates) {
  // The two numberings run in different orders, so the mapping cannot be a fixed offset: closed
  // goes from 200 to 103, open from 202 to 101. 199 and 205 lie just outside the channel's range
  // and give no state at all.
  const std::pair<int64_t, std::optional<int64_t>> cases[] = {
      {RtcSignalChannelStateClosed, RTCClientSignalStateClosed},
      {RtcSignalChannelStateConnecting, RTCClientSignalStateConnecting},
      {RtcSignalChannelStateOpen, RTCClientSignalStateConnected},
      {RtcSignalChannelStateLost, RTCClientSignalStateLost},
      {RtcSignalChannelStateFailed, RTCClientSignalStateFailed},
      {199, std::nullopt},
      {205, std::nullopt},
      {0, std::nullopt}};
  for (const auto& [channel, client] : cases) {
    EXPECT_EQ(clientSignalStateForChannelState(channel), client) << channel;
  }
  // An empty host stands for the default address and so counts as the service's own. The connect
  // test below shows the effect of the other answer: error reports are switched off for 127.0.0.1.
  EXPECT_TRUE(signalHostIsServiceHost(""));
  EXPECT_FALSE(signalHostIsServiceHost("127.0.0.1"));
}

// Applications and the channel's owner receive these integers; the names must not move them.
TEST(Codes, SignallingStatesKeepTheirIntegers) {
  const std::pair<int64_t, int64_t> channel[] = {{RtcSignalChannelStateClosed, 200},
                                                 {RtcSignalChannelStateConnecting, 201},
                                                 {RtcSignalChannelStateOpen, 202},
                                                 {RtcSignalChannelStateLost, 203},
                                                 {RtcSignalChannelStateFailed, 204}};
  for (const auto& [state, wire] : channel) EXPECT_EQ(state, wire);
  struct Case {
    int64_t state;
    int64_t wire;
    std::string name;
  };
  // The last row is one past the highest state and shows that an undefined integer still gets a
  // name.
  const Case client[] = {{RTCClientSignalStateConnecting, 100, "connecting"},
                         {RTCClientSignalStateConnected, 101, "connected"},
                         {RTCClientSignalStateFailed, 102, "connection failed"},
                         {RTCClientSignalStateClosed, 103, "closed"},
                         {RTCClientSignalStateLost, 104, "connection lost"},
                         {105, 105, "unknown"}};
  for (const Case& c : client) {
    EXPECT_EQ(c.state, c.wire);
    EXPECT_EQ(rtcClientSignalStateName(c.state), c.name) << c.wire;
  }
}

TEST(Codes, MediaConnectionStatesAreTheRawIceStates) {
  // The position of a row is the integer expected for it, New being 0 and Closed 6, so rows must
  // not be reordered or left out.
  const std::pair<RTCIceConnectionState, std::string> states[] = {
      {RTCIceConnectionState::New, "new"},
      {RTCIceConnectionState::Checking, "checking"},
      {RTCIceConnectionState::Connected, "connected"},
      {RTCIceConnectionState::Completed, "completed"},
      {RTCIceConnectionState::Failed, "failed"},
      {RTCIceConnectionState::Disconnected, "disconnected"},
      {RTCIceConnectionState::Closed, "closed"}};
  int64_t wire = 0;
  for (const auto& [state, name] : states) {
    EXPECT_EQ(static_cast<int64_t>(state), wire);
    EXPECT_EQ(rtcIceConnectionStateName(wire++), name);
  }
  // One step beyond either end of the table; the lookup has to check both bounds, as its argument
  // is a signed integer.
  EXPECT_STREQ(rtcIceConnectionStateName(7), "unknown");
  EXPECT_STREQ(rtcIceConnectionStateName(-1), "unknown");
}

TEST(Codes, RenderStepsKeepTheirIntegersAndNames) {
  // As with the ICE states, the row number is the expected value, here from 0 to 7; 8 is then the
  // first integer without a name.
  const std::pair<RtcRenderStep, std::string> steps[] = {{RtcRenderStepInit, "init"},
                                                         {RtcRenderStepOpened, "opened"},
                                                         {RtcRenderStepUserJoined, "userjoined"},
                                                         {RtcRenderStepSubscribe, "subscribe"},
                                                         {RtcRenderStepRsdp, "rsdp"},
                                                         {RtcRenderStepLsdp, "lsdp"},
                                                         {RtcRenderStepWebrtcUp, "webrtcup"},
                                                         {RtcRenderStepRender, "render"}};
  int32_t wire = 0;
  for (const auto& [step, name] : steps) {
    EXPECT_EQ(step, wire);
    EXPECT_EQ(rtcRenderStepName(wire++), name);
  }
  EXPECT_STREQ(rtcRenderStepName(8), "unknown");
}

TEST(Codes, ErrorInfoCodesKeepTheirIntegers) {
  // These numbers have gaps, so each is spelled out and not counted up as the render steps are.
  const std::pair<RtcErrorInfoCode, int64_t> codes[] = {
      {RtcErrorInfoCodeLoginError, 102},
      {RtcErrorInfoCodeSignalChannelConnectionLost, 103},
      {RtcErrorInfoCodeLivePublishFail, 117},
      {RtcErrorInfoCodeLiveInterrupt, 118},
      {RtcErrorInfoCodeSendingMediaFailed, 201},
      {RtcErrorInfoCodeMediaChannelConnectionLost, 203},
      {RtcErrorInfoCodeKeepaliveTimeout, 402},
      {RtcErrorInfoCodeUserAlreadyExist, 436},
      {RtcErrorInfoCodeHangUp, 440},
      {RtcErrorInfoCodeOtherError, 700},
      {RtcErrorInfoCodeEnterFailed, 7000},
      {RtcErrorInfoCodeAudioStuck, 7001},
      {RtcErrorInfoCodeVideoStuck, 7002},
      {RtcErrorInfoCodeBadEndToEndDelay, 7003},
      {RtcErrorInfoCodeBadFirstFrameTime, 7004}};
  for (const auto& [code, wire] : codes) EXPECT_EQ(code, wire);
}

// Stores callbacks for the tests to read. Only streams is guarded by the mutex; states, errors and
// localVideoTracks have no lock and so need their callbacks on the thread that reads them.
class RecordingDelegate : public RTCClientDelegate {
 public:
  std::vector<int64_t> states;
  std::vector<int64_t> errors;
  std::mutex mutex;
  std::vector<std::string> streams;
  void didChangeSignalChannelState(RTCClient&, int64_t state) override { states.push_back(state); }
  void didReceiveLocalVideoTrack(RTCClient&, std::shared_ptr<RTCVideoTrack>) override {
    ++localVideoTracks;
  }
  int localVideoTracks = 0;
  // Packs a report into one string: the stream id, a colon, then the subscribed and result flags
  // as digits. Stream 77 with subscribed true and result false becomes 77:10.
  void didRemoteStreamingStates(RTCClient&, bool subscribed, const std::string& streamId,
                                const std::optional<std::string>&, int64_t, bool result) override {
    std::lock_guard<std::mutex> lock(mutex);
    streams.push_back(streamId + ":" + (subscribed ? "1" : "0") + (result ? "1" : "0"));
  }
  void didError(RTCClient&, int64_t code) override { errors.push_back(code); }
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate = std::make_shared<RecordingDelegate>();
    settings = std::make_shared<RTCSettingContext>();
    client = RTCClient::initWithDelegate(delegate, "app", "secret token", false, settings);
    // The channel is kept here as well as in the client, so its calls can still be read after
    // releaseClient has made the client drop it. Another connect through this factory would
    // replace the pointer.
    client->setSignalChannelFactory([this](bool) {
      channel = std::make_shared<RecordingSignalChannel>();
      return channel;
    });
  }

  // Reads through channel without a check, so a test may call it only after a connect has created
  // one.
  size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(channel->calls.begin(), channel->calls.end(), call));
  }

  // The test's thread is the main queue, which owns the client.
  platform::MainQueuePump pump;
  // Members are destroyed in reverse order, so the capture outlives the client declared below and
  // still sees what its teardown logs.
  platform::test::LogCapture log{platform::test::LogCapture::KeepThreshold{}};
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<RTCSettingContext> settings;
  std::shared_ptr<RTCClient> client;
  // Null until the factory has run, which lets a test prove that no channel was ever asked for.
  std::shared_ptr<RecordingSignalChannel> channel;
};

TEST_F(ClientFixture, DefaultsOfANewClient) {
  // -1 means not yet released; releaseClient turns it into 1, as the release tests check.
  EXPECT_EQ(client->rtcClientClosedState(), -1);
  EXPECT_TRUE(client->isEnableStatsReportServer());
  EXPECT_TRUE(client->isEnableMicphone());
  EXPECT_TRUE(client->isEnableCamera());
  EXPECT_TRUE(client->kcpEnableCrypto());
  EXPECT_FALSE(client->isEnableMultiStream());
  EXPECT_EQ(client->kcpServerPort(), 10030);
  EXPECT_EQ(client->keyExchangeMethod(), 1);
  EXPECT_EQ(client->qualityMonitorEnv(), "online");
  EXPECT_TRUE(client->isEnableErrorInfoReport());
  // Creating a client makes no channel; that is left to connecting.
  EXPECT_EQ(client->signalingChannel(), nullptr);
}

TEST_F(ClientFixture, ConnectConfiguresTheChannelInOrderAndMasksTheToken) {
  RTCClient::setSignalServerUrlWithSSL("127.0.0.1", "8188", false);
  client->setIsEnableMultiStream(true);
  client->connectToRoomWithId("room 1", 42, "Ann", true);
  ASSERT_TRUE(channel);
  // The whole list is compared, so an added, missing or moved call fails the test.
  // setupSignaleChannel has to stay last, so that the URL and the settings are in place when the
  // channel starts.
  const std::vector<std::string> expected = {"setupWithURL",        "setAnchorTransInfo",
                                             "setRoomTransInfo",    "setMixLayoutPositionIndex",
                                             "enableDebugLog",      "setMediaServerIp",
                                             "setServerUrl",        "setKcpMode",
                                             "setAudioLevelEnable", "setKeyExchangeMethod",
                                             "setupSignaleChannel"};
  EXPECT_EQ(channel->calls, expected);
  // The channel gets the real token, encoded; only the log must not show it. compulsive=true comes
  // from the last argument of the connect.
  EXPECT_EQ(channel->lastUrl,
            "ws://127.0.0.1:8188/janus?appid=app&roomname=room%201&uid=42&token=secret%20token"
            "&enable_multistream=true&compulsive=true");
  EXPECT_EQ(channel->lastSettings, settings);
  EXPECT_FALSE(client->isEnableErrorInfoReport());  // not a host of the service
  EXPECT_GT(client->startJoinTime(), 0u);
  bool logged = false;
  for (const auto& [level, line] : log.lines()) {
    // Looks for the part of the token before the space, which catches both the raw form and the
    // encoded secret%20token.
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // Without this second check the test would also pass if the URL were not logged at all.
    if (line.find("janus signal server url: ws://127.0.0.1:8188/janus?appid=app") !=
        std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // The server setting was consumed: the next set-up uses the defaults.
  auto second = RTCClient::initWithDelegate(delegate, "app", "t", false, settings);
  // The second client gets a factory and a pointer of its own, so the fixture's channel stays the
  // first client's.
  std::shared_ptr<RecordingSignalChannel> secondChannel;
  second->setSignalChannelFactory([&](bool) {
    secondChannel = std::make_shared<RecordingSignalChannel>();
    return secondChannel;
  });
  second->connectToRoomWithId("r", 1, "n", false);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(secondChannel->lastUrl.rfind("wss://signal.rtc-room.example/janus?", 0), 0u);
}

TEST_F(ClientFixture, TunnelModeFallsBackToTheDirectConnection) {
  RTCClient::setSignalServerUrl("10.1.2.3", "");
  client->setSignalChannelMode(1);
  // Names under .invalid are reserved and do not resolve, so the tunnel has no server to reach.
  client->setKcpServerDomain("no-such-host.invalid");
  client->connectToRoomWithId("r", 1, "n", false);
  // The tunnel task runs on its own queue; without a KCP server it has the main queue, the
  // channel's owner, connect directly.
  RTCClient::kcpEventQueue()->sync([] {});
  // The empty sync above returns once the tunnel task queued before it has run, and only then is
  // its follow-up waiting on the main queue. Pumping first could find nothing to run and leave
  // channel null.
  pump.pumpPending();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->lastUrl.rfind("wss://10.1.2.3/janus?", 0), 0u);
  EXPECT_EQ(count("setKcpMode"), 1u);
  // Availability does not tell whether this connect used the tunnel: it is true even after the
  // fallback.
  EXPECT_TRUE(RTCClient::isKcpTunnelAvailable());
}

TEST_F(ClientFixture, ChannelStatesReachTheDelegate) {
  client->connectToRoomWithId("r", 1, "n", false);
  // 777 is no channel state. Six values go in and five come out, so an unknown one is dropped and
  // not passed on or turned into a failure.
  for (int64_t state : std::initializer_list<int64_t>{
           RtcSignalChannelStateConnecting, RtcSignalChannelStateOpen, RtcSignalChannelStateLost,
           RtcSignalChannelStateFailed, RtcSignalChannelStateClosed, 777})
    client->onChannelEstablishWithState(state);
  const std::vector<int64_t> expected = {RTCClientSignalStateConnecting,
                                         RTCClientSignalStateConnected, RTCClientSignalStateLost,
                                         RTCClientSignalStateFailed, RTCClientSignalStateClosed};
  EXPECT_EQ(delegate->states, expected);
  // Error codes from the channel are handed on unchanged, unlike the states, which are translated.
  client->onSignalError(428);
  EXPECT_EQ(delegate->errors, std::vector<int64_t>{428});
}

TEST_F(ClientFixture, DataChannelSignallingModeFailsTheLogIn) {
  settings->setEnablePruneSignal(true);
  client->setSignalChannelMode(1);  // not even a tunnel is started
  client->connectToRoomWithId("r", 1, "n", false);
  // The failure may be posted to the main queue instead of being reported within the connect, so
  // it is waited for.
  EXPECT_TRUE(pump.pumpUntil([&] { return !delegate->states.empty(); }));
  EXPECT_EQ(delegate->states, std::vector<int64_t>{RTCClientSignalStateFailed});
  // A null pointer here shows that the factory was not even called; the log in fails before a
  // channel is made.
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(client->signalingChannel(), nullptr);
  EXPECT_TRUE(log.contains("enablePruneSignal"));
  // Releasing has to work without a channel too and still mark the client as closed.
  client->releaseClient();
  EXPECT_EQ(client->rtcClientClosedState(), 1);
}

TEST_F(ClientFixture, ReleaseBeforeJoinDestroysWithoutLeaveAndRunsOnce) {
  client->connectToRoomWithId("r", 1, "n", false);
  auto first = channel;
  client->releaseClient();
  // Type 109 is the leave message. A client that has connected but not joined has nothing to
  // leave, so only the channel is destroyed.
  EXPECT_EQ(count("sendSignalingWithType:109"), 0u);
  EXPECT_EQ(count("destroySignalingChannel"), 1u);
  EXPECT_EQ(client->rtcClientClosedState(), 1);
  EXPECT_EQ(client->signalingChannel(), nullptr);
  // The second call must find the work done: the destroy count stays at 1.
  client->releaseClient();
  EXPECT_EQ(count("destroySignalingChannel"), 1u);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.text == "[RTC] RTCClient stats is disconnecting.";
  }));
}

TEST_F(ClientFixture, ReleaseAfterJoinLeavesThenDestroys) {
  client->connectToRoomWithId("r", 1, "n", false);
  // Connecting alone does not make the client joined, so the flag is set by hand.
  client->setIsJoinedRoom(true);
  client->releaseClient();
  auto leave = std::find(channel->calls.begin(), channel->calls.end(), "sendSignalingWithType:109");
  auto destroy = std::find(channel->calls.begin(), channel->calls.end(), "destroySignalingChannel");
  // Both iterators are checked before they are compared. If the destroy call were missing, its
  // iterator would be the end of the list, and the order check below would pass all the same.
  ASSERT_NE(leave, channel->calls.end());
  ASSERT_NE(destroy, channel->calls.end());
  EXPECT_LT(leave, destroy);
}

TEST_F(ClientFixture, AdministrationOnlyAfterJoining) {
  // These first calls come before any channel exists and have to be dropped without touching one.
  // The next three have a channel but no join.
  client->shutupUser(5, true);
  client->kickoffUser(5);
  client->connectToRoomWithId("r", 1, "n", false);
  client->shutupUser(5, true);
  client->kickoffUser(5);
  client->disbandRtcRoom();
  EXPECT_EQ(count("signalShutupUser"), 0u);
  client->setIsJoinedRoom(true);
  client->shutupUser(5, true);
  client->kickoffUser(5);
  client->disbandRtcRoom();
  // A count of exactly 1 also shows that the earlier calls were dropped, not held back and sent
  // after the join.
  EXPECT_EQ(count("signalShutupUser"), 1u);
  EXPECT_EQ(count("signalKickoffUser"), 1u);
  EXPECT_EQ(count("signalDisbandRoom"), 1u);
}

TEST_F(ClientFixture, MessagesAndPlayStates) {
  EXPECT_EQ(client->sendMessageByDataChannel("hi", 0, true), -1);  // user data channels off
  EXPECT_EQ(client->sendMessageBySignalChannel("hi"), -1);         // no channel yet
  client->connectToRoomWithId("r", 1, "n", false);
  EXPECT_EQ(client->sendMessageBySignalChannel("hello"), 0);
  EXPECT_EQ(count("sendData:hello"), 1u);

  client->setRemoteAudioPlayState(false, 9);  // no dictionaries yet
  // The dictionaries start out as empty optionals; emplace creates them without entries. A play
  // state is sent only for a user who already has an entry in the dictionary of the same kind.
  client->remoteVideoStatsDict().emplace();
  client->remoteAudioStatsDict().emplace();
  (*client->remoteVideoStatsDict())[9] = true;
  client->setRemoteAudioPlayState(false, 9);  // only a video entry
  EXPECT_EQ(count("setRemoteStreamPlayState"), 0u);
  (*client->remoteAudioStatsDict())[9] = true;
  client->setRemoteAudioPlayState(true, 9);  // unchanged
  EXPECT_EQ(count("setRemoteStreamPlayState"), 0u);
  // The stored value is true, so false is a change and is sent. Audio and video each send once,
  // which makes 2, and the stored value follows.
  client->setRemoteAudioPlayState(false, 9);
  client->setRemoteVideoPlayState(false, 9);
  EXPECT_EQ(count("setRemoteStreamPlayState"), 2u);
  EXPECT_FALSE((*client->remoteAudioStatsDict())[9]);
}

TEST_F(ClientFixture, RemoteDescriptionRewrites) {
  // Only payload 111 is mapped to opus. The fmtp lines for 0 and 96 are there to show that the
  // audio parameters are not added to the wrong payload.
  const std::string opusAnswer =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\na=fmtp:0 minptime=10\r\n"
      "a=fmtp:96 profile-level-id=42e01f\r\n";
  struct Case {
    const char* name;
    int32_t bitrate;
    int64_t transport;
    int64_t mode;
    bool highProfile;
    std::string expected;
  };
  // The values 32, 1 and 0 add maxaveragebitrate=32000, stereo=1 and cbr=1 to the opus line, the
  // bitrate going from kilobits to bits. The values -1, 0 and 1 ask for nothing and leave the text
  // as it was. High profile changes the front of the profile id, 42e0 to 640c, and keeps the level
  // 1f.
  const Case cases[] = {
      {"every opus parameter", 32, 1, 0, false,
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\n"
       "a=fmtp:111 minptime=10;useinbandfec=1;maxaveragebitrate=32000;stereo=1;cbr=1\r\n"
       "a=fmtp:0 minptime=10\r\na=fmtp:96 profile-level-id=42e01f\r\n"},
      {"nothing asked", -1, 0, 1, false, opusAnswer},
      {"high profile only", -1, 0, 1, true,
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\n"
       "a=fmtp:111 minptime=10;useinbandfec=1\r\na=fmtp:0 minptime=10\r\n"
       "a=fmtp:96 profile-level-id=640c1f\r\n"},
  };
  for (const Case& c : cases) {
    // The client keeps these four between rounds, so each case sets every one of them.
    client->setAudioBitrte(c.bitrate);
    client->setAudioChannelTransport(c.transport);
    client->setAudioBitrateMode(c.mode);
    client->setIsEnableHighProfile(c.highProfile);
    Json::Value jsep;
    jsep["type"] = "answer";
    jsep["sdp"] = opusAnswer;
    const Json::Value rewritten = client->rewriteRemoteSdp(jsep);
    EXPECT_EQ(rewritten["sdp"].asString(), c.expected) << c.name;
    EXPECT_EQ(rewritten["type"].asString(), "answer") << c.name;
  }
  // An fmtp line whose first parameter is not name=digits stays as it is.
  client->setAudioBitrte(32);
  // Transport 0 and mode 1 are left over from the last case, so the bitrate is the only opus
  // parameter that could be added here.
  Json::Value jsep;
  jsep["type"] = "answer";
  jsep["sdp"] = "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec;x=1";
  EXPECT_EQ(client->rewriteRemoteSdp(jsep)["sdp"].asString(), jsep["sdp"].asString());
}

// An offer that cannot be applied reports the streams as not received and sends no "start".
TEST_F(ClientFixture, UnappliableSubscriberOfferSendsNoStart) {
  client->setIsEnableMultiStream(true);
  client->createPeerConnectionFactory();
  client->connectToRoomWithId("r", 1, "n", false);
  auto stream = std::make_shared<MidInfo>();
  stream->mid = "0";
  stream->feedId = 77;
  stream->type = "video";
  struct Case {
    const char* name;
    bool partial;
    std::string sdp;
  };
  // The description is the same in both cases and only the partial flag differs. The first fails
  // because there is no earlier whole offer to build on, the second because it has no ICE
  // credentials or fingerprint.
  const Case cases[] = {
      {"partial offer before any whole one", true,
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
       "a=mid:0\r\n"},
      {"offer without transport credentials", false,
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
       "a=mid:0\r\n"},
  };
  size_t reported = 0;
  for (const Case& c : cases) {
    Json::Value jsep;
    jsep["type"] = "offer";
    jsep["sdp"] = c.sdp;
    if (c.partial) jsep["partial"] = true;
    client->subscriberHandleRemoteJsep(int64_t{900}, jsep, {stream});
    ++reported;
    // The condition takes the delegate's mutex on each check, as the report may come from another
    // thread. The counter lets the second round wait for its own report and not be satisfied by
    // the first.
    EXPECT_TRUE(pump.pumpUntil([&] {
      std::lock_guard<std::mutex> lock(delegate->mutex);
      return delegate->streams.size() >= reported;
    })) << c.name;
    // Runs what is still queued, so that an answer sent late would show up in the counts below.
    pump.pumpPending();
  }
  std::lock_guard<std::mutex> lock(delegate->mutex);
  // Each offer gives one report: stream 77, subscribing, not successful.
  EXPECT_EQ(delegate->streams, (std::vector<std::string>{"77:10", "77:10"}));
  EXPECT_EQ(count("subscriberCreateAnswer"), 0u);
  // The channel learns that the offers get no answer, so that their rounds end.
  EXPECT_EQ(count("subscriberAnswerFailed"), 2u);
  client->releaseClient();
}

// A round the channel gives up is reported as an offer that cannot be applied is.
TEST_F(ClientFixture, FailedSubscribeRoundsReportTheirStreams) {
  client->connectToRoomWithId("r", 1, "n", false);
  auto stream = std::make_shared<MidInfo>();
  stream->feedId = 77;
  stream->type = "video";
  // The flag passes through as the first digit, so a failed subscribe reads 77:10 and a failed
  // unsubscribe 77:00. The reports are read without pumping and so must be made within the call.
  client->onSubscribeRoundFailed(true, {stream});
  client->onSubscribeRoundFailed(false, {stream});
  std::lock_guard<std::mutex> lock(delegate->mutex);
  EXPECT_EQ(delegate->streams, (std::vector<std::string>{"77:10", "77:00"}));
}

TEST_F(ClientFixture, ConnectionConstraintsFollowKeyExchangeAndDataChannels) {
  struct Case {
    int64_t method;
    bool dataChannels;
    const char* agreement;
  };
  // Only method 1 agrees on keys through DTLS. Methods 2 and 3 both turn that off, and 3 also
  // disables encryption in the factory.
  const Case cases[] = {{1, false, "true"}, {2, false, "false"}, {3, true, "false"}};
  for (const Case& c : cases) {
    // Each case needs a new client, because the data channel choice is made when the client is
    // created.
    auto other = RTCClient::initWithDelegate(delegate, "app", "t", c.dataChannels, settings);
    other->setKeyExchangeMethod(c.method);
    const RTCMediaConstraints constraints = other->defaultPeerConnectionConstraints();
    EXPECT_EQ(constraints.valueFor("DtlsSrtpKeyAgreement"), c.agreement) << c.method;
    EXPECT_EQ(constraints.valueFor("data").has_value(), c.dataChannels) << c.method;
    // The publisher's offer asks for data in every case, even where the connection constraints
    // leave the key out.
    EXPECT_EQ(other->publisherOfferConstraints().valueFor("data"), "true");
    // The factory is created after the method is set, since its encryption option depends on it.
    other->createPeerConnectionFactory();
    EXPECT_EQ(other->factory()->options().disableEncryption, c.method == 3) << c.method;
  }
}

TEST_F(ClientFixture, LocalTracksOncePerTargetAndSenderLimits) {
  settings->setVideoEncodeParams([] {
    RtcVideoEncodeParams encode;
    encode.videoWidth = 1280;
    encode.videoHeight = 720;
    encode.videoFps = 0;  // illegal: the source falls back to 640 x 480 at 15
    encode.videoBitrate = 900;
    return encode;
  }());
  client->createPeerConnectionFactory();
  client->createLocalMediaTracks();
  // The second call must neither create another track nor report one; the delegate's count stays
  // at 1.
  client->createLocalMediaTracks();
  EXPECT_EQ(delegate->localVideoTracks, 1);
  auto video = std::dynamic_pointer_cast<RTCVideoTrack>(client->trackForMediaTarget("video"));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->trackId(), "ARDAMSv0");
  EXPECT_EQ(client->trackForMediaTarget("audio")->trackId(), "ARDAMSa0");
  // One illegal value discards the size as well: 1280 x 720 is not kept with a corrected frame
  // rate.
  EXPECT_EQ(video->source()->outputWidth(), 640);
  EXPECT_EQ(video->source()->outputFps(), 15);

  // The connection has to exist before the senders are added to it.
  client->createPublisherPeerConnection();
  client->addLocalSenders();
  auto pc = client->publisherPeerConnection();
  ASSERT_TRUE(pc);
  // Gives the cap of the sender that carries the track. An empty result can mean no such sender,
  // no encoding or no cap; the value read for ARDAMSv0 further down shows that its sender is
  // there. A sender may have no track, hence the check.
  auto limits = [&](const char* trackId) {
    for (const auto& sender : pc->senders()) {
      if (sender->track() && sender->track()->trackId() == trackId) {
        auto parameters = sender->parameters();
        return parameters.encodings.empty() ? std::optional<int>()
                                            : parameters.encodings.front().maxBitrateBps;
      }
    }
    return std::optional<int>();
  };
  client->setMaxBitrate(0, 15, "video");  // 0 kbps changes nothing
  EXPECT_FALSE(limits("ARDAMSv0").has_value());
  client->setMaxBitrate(800, 15, "video");
  // 800 kbps is stored as 800000 bits per second, on the named kind only; the audio sender stays
  // without a cap.
  EXPECT_EQ(limits("ARDAMSv0"), 800000);
  EXPECT_FALSE(limits("ARDAMSa0").has_value());
  // Puts the settings' bitrate of 900 in place of the 800 set by hand. The illegal frame rate made
  // the source fall back but did not discard the bitrate.
  client->applySenderEncodingLimits();
  EXPECT_EQ(limits("ARDAMSv0"), 900000);
  client->releaseClient();
}

}  // namespace
