// Set-up, socket events, states, log-in, keep-alive, leaving and the dispatcher's kinds.
#include <gtest/gtest.h>

#include "tests/signal/signal_channel_fixture.h"
#include "tests/support/log_capture.h"

namespace signal_test {
namespace {

using std::chrono::seconds;

TEST_F(ChannelTest, SetUpConnectsOpensAndLogsInAsPublisher) {
  // Set-up alone creates the socket and moves the state to connecting. The socket stays unopened
  // until setupSignaleChannel(), which leaves room for the setters in between.
  setUp();
  settle();
  EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateConnecting);
  ASSERT_TRUE(socket);
  EXPECT_EQ(protocols, std::vector<std::string>{"janus-protocol"});
  EXPECT_FALSE(socket->opened);
  EXPECT_FALSE(channel->isSocketOpen());

  // These values come back in the "setup" frame: the address as janusIp, the URL as uri, the 3 as
  // top_count and the "2" as window_id_in_bypass.
  channel->setMediaServerIp("10.0.0.9");
  channel->setServerUrl("ws://host:8188/janus");
  channel->setKcpMode(true);
  channel->setAudioLevelEnable(true, 3);
  channel->setMixLayoutPositionIndex("2");
  channel->setupSignaleChannel();
  // Comes after the call that opens the socket and is still in time, because the frame is built
  // only once the pump has handled the open. The effect is "sdes"; a channel on which this is
  // never called announces "dtls", as the next test shows.
  channel->setKeyExchangeMethod(2);
  ASSERT_TRUE(
      pump.pumpUntil([&] { return channel->signalChannelStates() == RtcSignalChannelStateOpen; }));
  settle();
  EXPECT_TRUE(channel->isSocketOpen());

  std::vector<int64_t> states;
  for (const auto& c : delegate->callsNamed("state")) {
    states.push_back(c.args.asInt64());
    EXPECT_EQ(c.thread, "main");
  }
  EXPECT_EQ(states,
            (std::vector<int64_t>{RtcSignalChannelStateConnecting, RtcSignalChannelStateOpen}));

  auto logins = socket->sentOf("setup");
  ASSERT_EQ(logins.size(), 1u);
  const Json::Value& m = logins[0];
  // The session id is the server's to give, in its "setuped" reply, so the first frame cannot have
  // one.
  EXPECT_FALSE(m.isMember("session_id"));
  EXPECT_EQ(m["version"].asString(), "qrtc_v2");
  EXPECT_TRUE(m["enable_multistream"].asBool());
  EXPECT_EQ(m["transaction"].asString().size(), 12u);
  const Json::Value& b = m["body"];
  EXPECT_EQ(b["plugin"].asString(), "janus.plugin.videoroom");
  EXPECT_EQ(b["app_id"].asString(), "app-1");
  EXPECT_EQ(b["room_name"].asString(), "room-1");
  EXPECT_EQ(b["id"].asInt64(), kLocalUser);
  EXPECT_EQ(b["display"].asString(), "alice");
  EXPECT_EQ(b["ptype"].asString(), "publisher");
  EXPECT_EQ(b["encryptmode"].asString(), "sdes");
  EXPECT_EQ(b["window_id_in_bypass"].asString(), "2");
  // No transfer target was set, and the member is then left out rather than sent empty.
  EXPECT_FALSE(b.isMember("rtmp"));
  const Json::Value& s = b["session_config"];
  EXPECT_TRUE(s["userevent"].asBool());
  EXPECT_TRUE(s["sessionevent"].asBool());
  EXPECT_TRUE(s["partialsdp"].asBool());
  EXPECT_EQ(s["janusIp"].asString(), "10.0.0.9");
  EXPECT_EQ(s["uri"].asString(), "ws://host:8188/janus");
  EXPECT_TRUE(s["client_config_map"]["media_antiweak"].asBool());
  EXPECT_TRUE(s["client_config_map"]["signal_antiweak"].asBool());
  EXPECT_EQ(s["client_config_map"]["version"].asString(), "ios_test");
  const Json::Value& r = b["room_config"];
  EXPECT_EQ(r["publishers"].asInt(), 6);
  EXPECT_EQ(r["videocodec"].asString(), "H264");
  EXPECT_EQ(r["audiocodec"].asString(), "opus");
  EXPECT_TRUE(r["audiolevel_config"]["enable"].asBool());
  EXPECT_EQ(r["audiolevel_config"]["top_count"].asInt(), 3);
}

TEST_F(ChannelTest, LoginCarriesTransferTargetsAndDefaults) {
  channel->setupWithURL("ws://x/janus", delegate, "app", "", "room", 9, "", settings);
  // The room's target lands in room_config and the anchor's directly in the body. An empty
  // template name is replaced by the default layout, while "t1" is passed on unchanged.
  channel->setRoomTransInfo(std::make_shared<LiveServerInfo>("rtmp://room", true, false, ""));
  channel->setAnchorTransInfo(std::make_shared<LiveServerInfo>("rtmp://me", false, false, "t1"));
  // A count of 0 drops audiolevel_config from the frame, even with the feature switched on.
  channel->setAudioLevelEnable(true, 0);
  channel->setupSignaleChannel();
  ASSERT_TRUE(pump.pumpUntil([&] { return !socket->sentOf("setup").empty(); }));
  const Json::Value b = socket->sentOf("setup")[0]["body"];
  // The nickname given was empty, so a fixed display name takes its place.
  EXPECT_EQ(b["display"].asString(), "ios_client");
  EXPECT_EQ(b["encryptmode"].asString(), "dtls");
  EXPECT_FALSE(b["room_config"].isMember("audiolevel_config"));
  EXPECT_EQ(b["room_config"]["rtmp"]["url"].asString(), "rtmp://room");
  EXPECT_EQ(b["room_config"]["rtmp"]["mixTemplate"].asString(), "side_by_side_primary_360p_4_3");
  EXPECT_EQ(b["rtmp"]["url"].asString(), "rtmp://me");
  EXPECT_EQ(b["rtmp"]["mixTemplate"].asString(), "t1");
  EXPECT_FALSE(b.isMember("window_id_in_bypass"));
  EXPECT_FALSE(b["session_config"].isMember("janusIp"));
}

TEST_F(ChannelTest, LoginWithoutAppIdOrRoomIsNotSent) {
  for (auto [app, room] : {std::pair{"", "room"}, std::pair{"app", ""}}) {
    channel->setupWithURL("ws://x/janus", delegate, app, "t", room, 9, "n", settings);
    channel->setupSignaleChannel();
    // The socket opens all the same; an empty app id or room name holds back only the "setup"
    // frame.
    ASSERT_TRUE(pump.pumpUntil(
        [&] { return channel->signalChannelStates() == RtcSignalChannelStateOpen; }));
    settle();
    EXPECT_TRUE(socket->sent().empty());
  }
}

TEST_F(ChannelTest, KeepAliveEveryTenSecondsOnlyOnceASessionExists) {
  // The ten seconds count from set-up, not from log-in. At 9 s nothing is due; the log-in follows,
  // and 10 s brings the first frame. At 19 s there is still one, at 20 s two, and the jump to 40 s
  // passes two more ticks, which makes four.
  open();
  pump.advance(seconds(9));
  EXPECT_TRUE(socket->sentOf("keepalive").empty());

  loginPublisher();
  socket->clearSent();
  pump.advance(seconds(1));  // 10 s after set-up
  ASSERT_EQ(socket->sentOf("keepalive").size(), 1u);
  pump.advance(seconds(9));
  EXPECT_EQ(socket->sentOf("keepalive").size(), 1u);
  pump.advance(seconds(1));
  pump.advance(seconds(20));
  auto keepalives = socket->sentOf("keepalive");
  ASSERT_EQ(keepalives.size(), 4u);
  EXPECT_EQ(keepalives[0]["session_id"].asInt64(), kSession);
  EXPECT_FALSE(keepalives[0].isMember("body"));
}

TEST_F(ChannelTest, FailureCodesGiveLostOrFailedAndStopSending) {
  struct Case {
    int code;
    int64_t state;
  };
  // The same channel is opened again in each round, so the cases also show that it can be set up
  // and logged in anew after a failure. Code 57 ends in the lost state, 61 and 1006 in the failed
  // one.
  for (Case c : {Case{57, RtcSignalChannelStateLost}, Case{61, RtcSignalChannelStateFailed},
                 Case{1006, RtcSignalChannelStateFailed}}) {
    SCOPED_TRACE(c.code);
    delegate->clear();
    open();
    loginPublisher();
    socket->clearSent();
    socket->fail(c.code);
    settle();
    EXPECT_EQ(channel->signalChannelStates(), c.state);
    EXPECT_EQ(delegate->callsNamed("state").back().args.asInt64(), c.state);
    // Thirty seconds would hold three keep-alives, so an empty list shows that the failure stopped
    // them.
    pump.advance(seconds(30));
    EXPECT_TRUE(socket->sent().empty());
    // With the connection gone, data is refused with -1 and not kept back for sending.
    EXPECT_EQ(channel->sendData("x", false), -1);
    EXPECT_TRUE(socket->sent().empty());
  }
}

TEST_F(ChannelTest, LeaveThenDestroyAndClose) {
  open();
  // No log-in reply has arrived, so there is neither a session nor a handle to put into the
  // frames. Both are skipped, but the socket is closed nonetheless.
  channel->sendSignalingWithType(RtcSignalingTypeLeave);
  channel->destroySignalingChannel();
  EXPECT_TRUE(socket->sentOf("leave").empty());
  EXPECT_TRUE(socket->sentOf("destroy").empty());
  EXPECT_TRUE(socket->closed);
}

TEST_F(ChannelTest, LeaveAndDestroyAfterLogin) {
  open();
  loginPublisher();
  socket->clearSent();
  // A type that leads to no request is ignored without a frame.
  channel->sendSignalingWithType(108);
  EXPECT_TRUE(socket->sent().empty());
  // The order matters: destroying closes the socket, so "leave" has to be sent before it. The
  // frames below confirm "leave" with the publisher's handle first, then "destroy".
  channel->sendSignalingWithType(RtcSignalingTypeLeave);
  channel->destroySignalingChannel();
  auto frames = socket->sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["janus"].asString(), "message");
  EXPECT_EQ(frames[0]["body"]["request"].asString(), "leave");
  EXPECT_EQ(frames[0]["handle_id"].asInt64(), kPublisherHandle);
  EXPECT_EQ(frames[0]["session_id"].asInt64(), kSession);
  EXPECT_EQ(frames[1]["janus"].asString(), "destroy");
  EXPECT_TRUE(socket->closed);
  EXPECT_EQ(channel->signalChannelStates(),
            RtcSignalChannelStateOpen);  // until the close event arrives
  // Only this event moves the state to closed; the channel's own request to close did not. The 30
  // s that follow would hold three keep-alives, and none may be sent.
  socket->closeFromServer(1000, "bye");
  settle();
  EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateClosed);
  pump.advance(seconds(30));
  EXPECT_TRUE(socket->sentOf("keepalive").empty());
}

TEST_F(ChannelTest, DestroyAfterCloseOnlyLogs) {
  open();
  loginPublisher();
  socket->closeFromServer(1001, "going away");
  settle();
  EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateClosed);
  socket->clearSent();
  channel->destroySignalingChannel();
  EXPECT_TRUE(socket->sent().empty());
  // The flag records a close asked for by the channel, and closeFromServer() does not set it.
  // False therefore means that destroying left a socket alone that had already gone.
  EXPECT_FALSE(socket->closed);
}

TEST_F(ChannelTest, PublisherLoginReplyJoinsAndReportsInOrder) {
  open();
  loginPublisher(publishers({42}));
  EXPECT_EQ(channel->getSessionID(), kSession);
  EXPECT_EQ(channel->getRoomID(), kRoom);
  EXPECT_EQ(channel->getHandleIDByUserID(kLocalUser), kPublisherHandle);
  // User 42 is known as a publisher, but the reply gave a handle for the local user only, so the
  // lookup has no value to return.
  EXPECT_EQ(channel->getHandleIDByUserID(42), std::nullopt);

  // The auto-subscribe of the listed publisher (a subscriber log-in) goes out first, then the
  // posted join report and the local user's events.
  auto names = delegate->names();
  std::vector<std::string> interesting;
  // Other calls, such as state reports, are filtered out so that the positions checked below
  // depend only on these three names.
  for (const auto& n : names)
    if (n == "subscribeStart" || n == "publisherJoined" || n == "roomEvent")
      interesting.push_back(n);
  // The minimum is one subscribe start, one join report and the two local-joined events. The event
  // for the remote publisher comes on top, hence "at least".
  ASSERT_GE(interesting.size(), 4u);
  EXPECT_EQ(interesting[0], "subscribeStart");
  EXPECT_EQ(interesting[1], "publisherJoined");
  EXPECT_EQ(delegate->callsNamed("publisherJoined")[0].args.asInt64(), kPublisherHandle);
  EXPECT_EQ(delegate->callsNamed("publisherJoined")[0].thread, "main");

  auto joined = delegate->eventsOfType(RtcRoomEventTypeLocalJoined);
  auto joinedCopy = delegate->eventsOfType(RtcRoomEventTypeLocalJoinedCopy);
  ASSERT_EQ(joined.size(), 1u);
  ASSERT_EQ(joinedCopy.size(), 1u);
  EXPECT_EQ(joined[0]->rtcRoomUserInfo->userID, kLocalUser);
  EXPECT_EQ(joined[0]->rtcRoomUserInfo->attribute, "session:1001, publisher:2001");
  // The two events carry separate user objects, so changing one does not alter the other. Only the
  // first has the attribute text with the session and publisher ids.
  EXPECT_NE(joinedCopy[0]->rtcRoomUserInfo, joined[0]->rtcRoomUserInfo);
  EXPECT_EQ(joinedCopy[0]->rtcRoomUserInfo->userID, kLocalUser);
  EXPECT_FALSE(joinedCopy[0]->rtcRoomUserInfo->attribute.has_value());
  EXPECT_TRUE(joinedCopy[0]->rtcRoomUserInfo->remotePushing);
  EXPECT_FALSE(joinedCopy[0]->rtcRoomUserInfo->remote);

  auto users = channel->rtcRoomUserList();
  ASSERT_EQ(users.size(), 2u);  // the remote publisher and the local user
  // User 42 brings an audio and a video stream, yet is announced once: the event is per publisher,
  // not per stream.
  EXPECT_EQ(delegate->eventsOfType(RtcRoomEventTypeRemotePublishing).size(), 1u);
}

TEST_F(ChannelTest, SetupedWithoutDataOrUnknownPtypeChangesNothing) {
  open();
  deliver(R"({"janus":"setuped"})");
  deliver(R"({"janus":"setuped","data":{"ptype":"viewer","session_id":5}})");
  deliver(R"({"janus":"setuped","data":[1,2]})");
  // The second message did hold a session_id of 5. It is not taken, because its ptype is neither
  // publisher nor subscriber.
  EXPECT_EQ(channel->getSessionID(), std::nullopt);
  EXPECT_TRUE(delegate->eventTypes().empty());
}

TEST_F(ChannelTest, EventWithAnswerReachesPublisherOnlyWhenConfigured) {
  open();
  loginPublisher();
  // The same answer is sent twice and only "configured" differs: "no" drops it, "ok" passes it on.
  deliver(R"({"janus":"event","plugindata":{"data":{"videoroom":"event","configured":"no"}},
              "jsep":{"type":"answer","sdp":"v=0"}})");
  EXPECT_EQ(delegate->count("publisherRemoteJsep"), 0u);
  deliver(R"({"janus":"event","plugindata":{"data":{"videoroom":"event","configured":"ok"}},
              "jsep":{"type":"answer","sdp":"v=0"}})");
  auto calls = delegate->callsNamed("publisherRemoteJsep");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, "main");
  // The event names no handle; 2001 was remembered from the log-in reply.
  EXPECT_EQ(calls[0].args["handle"].asInt64(), kPublisherHandle);
  EXPECT_EQ(calls[0].args["jsep"]["sdp"].asString(), "v=0");
}

TEST_F(ChannelTest, ErrorMessages) {
  open();
  loginPublisher();
  delegate->clear();
  deliver(R"({"janus":"error","error":{"code":458,"reason":"Room is disbanded"}})");
  // There is no code here, so the reason text alone leads to the kicked-out event.
  deliver(R"({"janus":"error","error":{"reason":"User is kick out"}})");
  deliver(R"({"janus":"error","error":{"code":490,"reason":"No such session"}})");
  deliver(R"({"janus":"error","error":{"reason":"no code"}})");
  deliver(R"({"janus":"error","error":"flat"})");
  EXPECT_EQ(delegate->eventTypes(),
            (std::vector<int64_t>{RtcRoomEventTypeRoomDisbanded, RtcRoomEventTypeKickedOut}));
  EXPECT_EQ(delegate->eventsOfType(RtcRoomEventTypeRoomDisbanded)[0]->rtcRoomUserInfo->userID,
            kLocalUser);
  // Five errors were delivered. Two became room events, and 490 is handed on as a plain code. The
  // last two have no code to hand on and so reach the delegate in neither form.
  auto errors = delegate->callsNamed("signalError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].args.asInt64(), 490);
  EXPECT_EQ(errors[0].thread, "main");
}

TEST_F(ChannelTest, MediaWebrtcupHangupAndTimeout) {
  open();
  loginPublisher();
  delegate->clear();
  deliver(R"({"janus":"media","type":"video","receiving":false})");
  deliver(R"({"janus":"media","type":"audio","receiving":false})");
  deliver(R"({"janus":"media","type":"audio","receiving":true})");
  deliver(R"({"janus":"media","type":"audio"})");
  deliver(R"({"janus":"hangup","reason":"DTLS alert"})");
  deliver(R"({"janus":"hangup","reason":"Close PC"})");
  deliver(R"({"janus":"hangup"})");
  deliver(R"({"janus":"timeout"})");
  // Eight messages give six events: the audio message without "receiving" and one of the three
  // hangups raise none. The hangups do not stop later messages from being handled.
  EXPECT_EQ(
      delegate->eventTypes(),
      (std::vector<int64_t>{RtcRoomEventTypeMediaNotReceiving, RtcRoomEventTypeMediaNotReceiving,
                            RtcRoomEventTypeMediaReceiving, RtcRoomEventTypeHangUp,
                            RtcRoomEventTypeHangUp, RtcRoomEventTypeSessionTimeout}));
  auto failed = delegate->callsNamed("sendMediaFailed");
  ASSERT_EQ(failed.size(), 2u);
  // Media that is not received is also reported as a failed kind, 0 for the video message and 1
  // for the audio one. The later "receiving":true adds an event but no failure.
  EXPECT_EQ(failed[0].args.asInt64(), 0);
  EXPECT_EQ(failed[1].args.asInt64(), 1);

  deliver(R"({"janus":"webrtcup","clientUdpIp":"1.2.3.4"})");
  // Without a sender the message cannot be tied to a handle and is dropped.
  EXPECT_EQ(delegate->count("qrtcUp"), 0u);
  deliver(R"({"janus":"webrtcup","sender":2001,"clientUdpIp":"1.2.3.4","clientTcpIp":"5.6.7.8"})");
  deliver(R"({"janus":"webrtcup","sender":5001,"clientTcpIp":"5.6.7.8"})");
  deliver(R"({"janus":"webrtcup","sender":5001})");
  auto ups = delegate->callsNamed("qrtcUp");
  ASSERT_EQ(ups.size(), 3u);
  // 2001 is the publisher handle from the log-in and gives kind 0. No reply in this test announced
  // 5001, so it gives -1 but is reported all the same. The UDP address is preferred, then the TCP
  // one, and with neither the text is empty.
  EXPECT_EQ(ups[0].args["kind"].asInt64(), 0);
  EXPECT_EQ(ups[0].args["ip"].asString(), "1.2.3.4");
  EXPECT_EQ(ups[1].args["kind"].asInt64(), -1);
  EXPECT_EQ(ups[1].args["ip"].asString(), "5.6.7.8");
  EXPECT_EQ(ups[2].args["ip"].asString(), "");
  for (const auto& c : delegate->calls) EXPECT_EQ(c.thread, "main") << c.name;
}

TEST_F(ChannelTest, DataChannelModeHandlesOnlyItsKinds) {
  settings->prune = true;
  open();
  EXPECT_TRUE(socket->sent().empty());  // no "setup" in this mode
  loginPublisher();
  // The log-in reply is not handled in this mode, so its session id is never stored.
  EXPECT_EQ(channel->getSessionID(), std::nullopt);
  // In the normal mode this answer would reach the publisher and the media message below would
  // raise an event; here both are dropped. Timeout, hangup and error are still handled.
  deliver(R"({"janus":"event","plugindata":{"data":{"videoroom":"event","configured":"ok"}},
              "jsep":{"type":"answer","sdp":"v=0"}})");
  deliver(R"({"janus":"media","type":"video","receiving":false})");
  EXPECT_EQ(delegate->count("publisherRemoteJsep"), 0u);
  EXPECT_TRUE(delegate->eventTypes().empty());
  deliver(R"({"janus":"timeout"})");
  deliver(R"({"janus":"hangup","reason":"x"})");
  deliver(R"({"janus":"error","error":{"code":403,"reason":"denied"}})");
  EXPECT_EQ(delegate->eventTypes(),
            (std::vector<int64_t>{RtcRoomEventTypeSessionTimeout, RtcRoomEventTypeHangUp}));
  EXPECT_EQ(delegate->count("signalError"), 1u);
}

TEST_F(ChannelTest, DataChannelModeWithoutMediaJoinsAtOpen) {
  settings->prune = true;
  // With neither audio nor video wanted, opening the socket is enough for both local-joined
  // events, and no server reply is awaited.
  settings->audio = settings->video = false;
  open();
  auto joined = delegate->eventsOfType(RtcRoomEventTypeLocalJoined);
  auto joinedCopy = delegate->eventsOfType(RtcRoomEventTypeLocalJoinedCopy);
  ASSERT_EQ(joined.size(), 1u);
  ASSERT_EQ(joinedCopy.size(), 1u);
  EXPECT_EQ(joined[0]->rtcRoomUserInfo->userID, kLocalUser);
  EXPECT_TRUE(joined[0]->rtcRoomUserInfo->remotePushing);
  // Unlike after a publisher log-in, the local user is reported as joined without being entered in
  // the user list.
  EXPECT_TRUE(channel->rtcRoomUserList().empty());
}

TEST_F(ChannelTest, PrunableRequestsAreNotSentInDataChannelMode) {
  settings->prune = true;
  open();
  socket->clearSent();
  // Only the bypass requests and "leave" go over the socket in this mode; without a room id
  // from a join they are not built at all.
  EXPECT_EQ(channel->sendData("hi", false), -1);
  EXPECT_TRUE(socket->sent().empty());
}

TEST_F(ChannelTest, DebugLogMasksSecrets) {
  // Capturing begins before open(), so the lines of the set-up, which is given "secret-token", are
  // searched too.
  platform::test::LogCapture log{platform::test::LogCapture::KeepThreshold{}};
  open();
  channel->enableDebugLog(true);
  loginPublisher();
  // The secrets take different routes: an SDP received, an SDP and a relay token passed in by the
  // caller, and tokens in a server message. Masking has to cover each of them, in either
  // direction.
  loginSubscriber(Json::Value(Json::arrayValue),
                  "v=0\r\na=ice-pwd:IcePassword123456\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                  "inline:SdesKeyMaterial0123456789\r\n");
  channel->subscriberCreateAnswer(kSubscriberHandle, "v=0\r\na=ice-pwd:AnswerPassword99\r\n",
                                  false);
  channel->startRoomMediaRelay("other-room", 11, std::string("RelayToken777"));
  deliver(R"({"janus":"event","token":"ServerToken555","dest_token":"DestToken444"})");
  channel->setSubscribeState(true, true, true, {});
  settle();
  // These flags keep the test from passing on an empty log, where no secret could be found either.
  // They look for the exact wording of the log lines, so a change to that wording has to be made
  // here as well.
  bool sawSent = false, sawReceived = false;
  for (const auto& [level, line] : log.lines()) {
    for (const char* secret : {"IcePassword123456", "SdesKeyMaterial0123456789", "AnswerPassword99",
                               "RelayToken777", "ServerToken555", "DestToken444", "secret-token"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    sawSent = sawSent || line.find("Sent janus message is(") != std::string::npos;
    sawReceived = sawReceived || line.find("1111 Received janus message:") != std::string::npos;
  }
  EXPECT_TRUE(sawSent);
  EXPECT_TRUE(sawReceived);
}

}  // namespace
}  // namespace signal_test
