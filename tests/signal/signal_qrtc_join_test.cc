// The single-message join of the data-channel mode: the request as built from the local facts,
// and the channel sending it and handling the reply.
#include <gtest/gtest.h>

#include <chrono>

#include "signal/rtc_qrtc_join.h"
#include "tests/signal/signal_channel_fixture.h"

using namespace signal_test;
using std::chrono::seconds;

namespace {

// The publisher's values differ from the subscriber's below ("pufrag" against "sufrag", "AA:BB"
// against "CC:DD"), so a body that mixes up the two sides fails its comparison. FlexFEC stays
// unset unless a test asks for it.
RtcSdpParserResult publisherFacts(bool flexfec = false) {
  RtcSdpParserResult r;
  r.ice = RtcSdpIceResult{"pufrag", "ppwd", "AA:BB", "sha-256"};
  r.audio = RtcSdpMediaResult{111, "0", "1111"};
  // The SSRCs are text here, while the body checks read them with asInt64(), which throws on a
  // JSON string; the builder has to turn "2222" into the number 2222.
  r.video = RtcSdpMediaResult{96, "1", "2222"};
  if (flexfec) r.flexfec = RtcSdpFlexfecResult{35, 90000, "3333"};
  return r;
}

// ICE facts alone are enough on this side: the SSRCs of the subscriber's streams come from the
// number lists passed beside these facts, not from parsed media sections.
RtcSdpParserResult subscriberFacts() {
  RtcSdpParserResult r;
  r.ice = RtcSdpIceResult{"sufrag", "spwd", "CC:DD", "sha-256"};
  return r;
}

// The method picks the key exchange and with it the key fields of the body: 1 gives "dtls", 2
// "sdes" and 3 "none".
QrtcJoinIdentity identity(bool audio = true, bool video = true, int64_t method = 1) {
  QrtcJoinIdentity id;
  id.appId = "app";
  id.roomName = "room";
  id.userId = 7;
  id.display = "alice";
  id.token = "tok";
  id.mediaServerIp = "10.0.0.1";
  id.sdkTag = "v1";
  id.audioCodec = "opus";
  id.keyExchangeMethod = method;
  id.hasAudio = audio;
  id.hasVideo = video;
  return id;
}

// "mid:type" of each stream entry, in order.
std::vector<std::string> streamShape(const Json::Value& participant) {
  std::vector<std::string> out;
  // A const Json::Value gives null for a missing member and null has no elements, so an absent
  // stream list and an empty one both come out as an empty shape.
  for (const auto& s : participant["sdpInfo"]["streams"])
    out.push_back(s["mid"].asString() + ":" + s["type"].asString());
  return out;
}

}  // namespace

TEST(QrtcJoinRequest, StreamsFollowSettingsAndPairSsrcsByIndex) {
  struct Case {
    const char* name;
    bool audio, video, screen;
    std::vector<int64_t> videoSsrcs, audioSsrcs;
    std::vector<std::string> publisher, subscriber;
  };
  // The shorter list sets the number of pairs, and the data stream takes the mid right after the
  // first pair. Two pairs thus give audio 11 as 0, video 21 as 1, data as 2, audio 12 as 3 and
  // video 22 as 4. A third video SSRC, 23, finds no partner; with no audio SSRC there is no pair,
  // and even the data stream is left out. Screen sharing makes the publisher announce both kinds
  // although the flags are off, while the subscriber still follows the flags and keeps just data.
  const std::vector<Case> cases = {
      {"audio and video, two pairs",
       true,
       true,
       false,
       {21, 22},
       {11, 12},
       {"0:audio", "1:video", "2:data"},
       {"0:audio", "1:video", "2:data", "3:audio", "4:video"}},
      {"audio only",
       true,
       false,
       false,
       {21, 22},
       {11, 12},
       {"0:audio", "1:data"},
       {"0:audio", "1:data", "2:audio"}},
      {"screen sharing announces both",
       false,
       false,
       true,
       {21},
       {11},
       {"0:audio", "1:video", "2:data"},
       {"0:data"}},
      {"no audio SSRCs, no streams",
       true,
       true,
       false,
       {21, 22},
       {},
       {"0:audio", "1:video", "2:data"},
       {}},
      {"three video, two audio: two pairs",
       true,
       true,
       false,
       {21, 22, 23},
       {11, 12},
       {"0:audio", "1:video", "2:data"},
       {"0:audio", "1:video", "2:data", "3:audio", "4:video"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The video list comes before the audio list. Both have the same type, so a swap compiles and
    // would show in the SSRC values, not in the shapes compared here.
    QrtcJoinStreams streams{
        publisherFacts(), subscriberFacts(), "manual", c.videoSsrcs, c.audioSsrcs, {}, c.screen};
    Json::Value body = buildQrtcJoinBody(identity(c.audio, c.video), streams);
    // ASSERT ends the test at this point, because indexing a non-const value past its end would
    // add a null participant and blur the failure.
    ASSERT_EQ(body["participants"].size(), 2u);
    EXPECT_EQ(streamShape(body["participants"][0]), c.publisher);
    EXPECT_EQ(streamShape(body["participants"][1]), c.subscriber);
  }
}

// With audio and video both on, the publisher's streams are audio at index 0 and video at 1. The
// subscriber's run audio 11, video 21, data, audio 12, video 22, and the indexes used below rely
// on that order.
TEST(QrtcJoinRequest, PublisherAndSubscriberEntriesCarryTheirFacts) {
  QrtcJoinStreams streams{
      publisherFacts(true), subscriberFacts(), "audio_auto", {21, 22}, {11, 12}, {31}, false};
  Json::Value body = buildQrtcJoinBody(identity(), streams);
  EXPECT_EQ(body["token"].asString(), "tok");
  EXPECT_EQ(body["sessionConfig"]["mediaserverip"].asString(), "10.0.0.1");
  EXPECT_EQ(body["roomConfig"]["subscribeMode"].asString(), "audio_auto");
  const Json::Value& pub = body["participants"][0];
  EXPECT_EQ(pub["encryptMode"].asString(), "dtls");
  EXPECT_EQ(pub["sdpInfo"]["clientIceUfrag"].asString(), "pufrag");
  EXPECT_EQ(pub["sdpInfo"]["clientDtlsFingerprint"].asString(), "AA:BB");
  EXPECT_EQ(pub["sdpInfo"]["clientDtlsRole"].asString(), "actpass");
  EXPECT_EQ(pub["sdpInfo"]["midExtId"].asInt(), 10);
  const Json::Value& video = pub["sdpInfo"]["streams"][1];
  EXPECT_EQ(video["ssrc"].asInt64(), 2222);
  EXPECT_EQ(video["flexfecSsrc"].asInt64(), 3333);
  EXPECT_EQ(video["flexfecRate"].asInt(), 90000);

  const Json::Value& sub = body["participants"][1];
  EXPECT_EQ(sub["streamCreateMode"].asString(), "pre_create");
  EXPECT_EQ(sub["sdpInfo"]["clientIceUfrag"].asString(), "sufrag");
  EXPECT_FALSE(sub["sdpInfo"].isMember("midExtId"));
  const Json::Value& subStreams = sub["sdpInfo"]["streams"];
  EXPECT_EQ(subStreams[0]["ssrc"].asInt64(), 11);
  EXPECT_EQ(subStreams[1]["ssrc"].asInt64(), 21);
  // FlexFEC SSRCs go to the video streams by pair index, so the lone 31 lands on the video stream
  // with SSRC 21.
  EXPECT_EQ(subStreams[1]["flexfecSsrc"].asInt64(), 31);
  // A FlexFEC list shorter than the pairs leaves the later video streams without FlexFEC.
  EXPECT_FALSE(subStreams[4].isMember("flexfecSsrc"));
  EXPECT_EQ(subStreams[4]["ssrc"].asInt64(), 22);
}

// Absent subscriber facts leave a body with one participant. The same facts are then built under
// two further methods, to show that the key fields follow the method and not the facts.
TEST(QrtcJoinRequest, KeyFactsFollowTheKeyExchange) {
  QrtcJoinStreams streams{publisherFacts(), std::nullopt, "manual", {}, {}, {}, false};
  Json::Value sdes = buildQrtcJoinBody(identity(true, true, 2), streams);
  ASSERT_EQ(sdes["participants"].size(), 1u);
  const Json::Value& info = sdes["participants"][0]["sdpInfo"];
  EXPECT_EQ(sdes["participants"][0]["encryptMode"].asString(), "sdes");
  // The value is the fingerprint field of the ICE result. Under DTLS it goes out as
  // clientDtlsFingerprint; here it moves to the SDES member, and the DTLS member must be gone.
  EXPECT_EQ(info["clientSdesKeyInfo"].asString(), "AA:BB");
  EXPECT_EQ(info["clientSdesKeyMethod"].asString(), "inline");
  EXPECT_FALSE(info.isMember("clientDtlsFingerprint"));

  Json::Value none = buildQrtcJoinBody(identity(true, true, 3), streams);
  const Json::Value& plain = none["participants"][0]["sdpInfo"];
  EXPECT_EQ(none["participants"][0]["encryptMode"].asString(), "none");
  EXPECT_FALSE(plain.isMember("clientDtlsFingerprint"));
  EXPECT_FALSE(plain.isMember("clientSdesKeyInfo"));
  EXPECT_EQ(plain["clientIceUfrag"].asString(), "pufrag");
}

namespace {

// Runs the join against a channel in data-channel mode. joined() builds a well-formed reply, and
// the tests change single fields of it to see what the channel makes of them.
class QrtcJoinChannel : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The mode has to be set before a test opens the channel, so it is done here and not in
    // openAndJoin().
    settings->prune = true;
  }

  void openAndJoin() {
    open();
    channel->joinRtcRoomV4(publisherFacts(), subscriberFacts(), "manual", {21}, {11}, {}, false);
    settle();
  }

  // Both sides are given the role "passive", so a different role seen by the delegate was chosen
  // by the channel. The credentials carry the ptype as prefix, which shows whose facts were handed
  // over.
  static Json::Value side(const std::string& ptype, int64_t handle) {
    Json::Value p;
    p["ptype"] = ptype;
    p["handleId"] = Json::Int64(handle);
    p["sdpInfo"]["serverIceUfrag"] = ptype + "-ufrag";
    p["sdpInfo"]["serverIcePwd"] = ptype + "-pwd";
    p["sdpInfo"]["serverDtlsFingerprint"] = "EE:FF";
    p["sdpInfo"]["serverDtlsRole"] = "passive";
    return p;
  }

  // The publisher is participant 0 and the subscriber participant 1; the tests that alter the
  // reply address the sides by these indexes. Neither side names a media server, so both fall back
  // to the common one.
  static Json::Value joined() {
    Json::Value m;
    m["janus"] = "qrtc_joined";
    m["session_id"] = Json::Int64(kSession);
    m["data"]["roomId"] = Json::Int64(kRoom);
    m["data"]["mediaserver"]["ip"] = "10.0.0.9";
    m["data"]["mediaserver"]["port"] = 40000;
    m["data"]["participants"].append(side("publisher", kPublisherHandle));
    m["data"]["participants"].append(side("subscriber", kSubscriberHandle));
    return m;
  }
};

}  // namespace

TEST_F(QrtcJoinChannel, SendsOneJoinWithoutSessionAndTakesTheReply) {
  openAndJoin();
  auto frames = socket->sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["qrtc"].asString(), "qrtc_join");
  EXPECT_EQ(frames[0]["version"].asString(), "qrtc_v4");
  EXPECT_FALSE(frames[0].isMember("session_id"));
  EXPECT_EQ(frames[0]["body"]["participants"].size(), 2u);

  delegate->clear();
  // The frame is handed over and only pending work is pumped, without settle(), so that the calls
  // made during dispatch can be told from those that follow later.
  socket->deliver(joined());
  pump.pumpPending();
  // The subscriber's facts and the base data come inside the dispatcher, the publisher's after.
  auto early = delegate->names();
  ASSERT_GE(early.size(), 2u);
  EXPECT_EQ(early[0], "mockRemoteSdp");
  EXPECT_EQ(early[1], "roomBaseData");
  settle();
  std::vector<std::string> order;
  // State notices are left out, so that the comparison covers the order of the join's own calls
  // and not the moment a state change is reported.
  for (const auto& n : delegate->names())
    if (n != "state") order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"mockRemoteSdp", "roomBaseData", "publisherJoined",
                                             "mockRemoteSdp", "roomEvent", "roomEvent"}));
  auto sdps = delegate->callsNamed("mockRemoteSdp");
  // Kind 3 is the subscriber's side and comes first. Its role is "actpass" although the reply said
  // "passive"; kind 1, the publisher's side, keeps the role of the reply.
  EXPECT_EQ(sdps[0].args["kind"].asInt(), 3);
  EXPECT_EQ(sdps[0].args["role"].asString(), "actpass");
  EXPECT_EQ(sdps[0].args["ufrag"].asString(), "subscriber-ufrag");
  EXPECT_EQ(sdps[1].args["kind"].asInt(), 1);
  EXPECT_EQ(sdps[1].args["role"].asString(), "passive");
  EXPECT_EQ(sdps[1].args["fingerprint"].asString(), "EE:FF");
  EXPECT_EQ(sdps[1].args["ip"].asString(), "10.0.0.9");
  EXPECT_EQ(sdps[1].args["port"].asInt(), 40000);
  EXPECT_EQ(channel->getSessionID(), kSession);
  EXPECT_EQ(channel->getRoomID(), kRoom);
  auto local = delegate->eventsOfType(RtcRoomEventTypeLocalJoined);
  ASSERT_EQ(local.size(), 1u);
  // The numbers are written out in the text, so this line has to change together with the session,
  // handle and address constants of the fixture.
  EXPECT_EQ(local[0]->rtcRoomUserInfo->attribute.value_or(""),
            "session:1001, publisher:2001, subscriber:5001, server:10.0.0.9");
}

// A server whose two connections listen on ports of their own names each with its side; the
// common address stays for a side that names none.
TEST_F(QrtcJoinChannel, EachSideTakesItsOwnMediaServerWhenTheReplyNamesOne) {
  openAndJoin();
  Json::Value reply = joined();
  reply["data"]["participants"][1]["mediaserver"]["ip"] = "10.0.0.7";
  reply["data"]["participants"][1]["mediaserver"]["port"] = 40002;
  delegate->clear();
  deliver(reply);
  auto sdps = delegate->callsNamed("mockRemoteSdp");
  ASSERT_EQ(sdps.size(), 2u);
  EXPECT_EQ(sdps[0].args["kind"].asInt(), 3);
  EXPECT_EQ(sdps[0].args["ip"].asString(), "10.0.0.7");
  EXPECT_EQ(sdps[0].args["port"].asInt(), 40002);
  EXPECT_EQ(sdps[1].args["kind"].asInt(), 1);
  EXPECT_EQ(sdps[1].args["ip"].asString(), "10.0.0.9");
  EXPECT_EQ(sdps[1].args["port"].asInt(), 40000);
}

// One bad field on either side refuses the whole reply: even the side that is intact is not handed
// to the delegate, and the room data is not reported.
TEST_F(QrtcJoinChannel, BadRepliesFailTheJoinAndApplyNothing) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> spoil;
  };
  // Numbers sent as text are refused even when the digits are right, as with "1001" and "5001".
  // Blanks and line breaks matter because an SDP is made of lines and blank-separated fields:
  // "p\r\nw" would open a new line in it.
  const std::vector<Case> cases = {
      {"session id as text", [](Json::Value& m) { m["session_id"] = "1001"; }},
      {"handle as text", [](Json::Value& m) { m["data"]["participants"][1]["handleId"] = "5001"; }},
      {"participants not a list", [](Json::Value& m) { m["data"]["participants"] = "x"; }},
      {"sdpInfo not an object",
       [](Json::Value& m) { m["data"]["participants"][0]["sdpInfo"] = 1; }},
      {"ufrag with a blank",
       [](Json::Value& m) { m["data"]["participants"][1]["sdpInfo"]["serverIceUfrag"] = "a b"; }},
      {"password with a control character",
       [](Json::Value& m) { m["data"]["participants"][0]["sdpInfo"]["serverIcePwd"] = "p\r\nw"; }},
      {"empty fingerprint",
       [](Json::Value& m) {
         m["data"]["participants"][0]["sdpInfo"]["serverDtlsFingerprint"] = "";
       }},
      {"fingerprint not a string",
       [](Json::Value& m) {
         m["data"]["participants"][0]["sdpInfo"]["serverDtlsFingerprint"] = 5;
       }},
      {"no media server port",
       [](Json::Value& m) { m["data"]["mediaserver"].removeMember("port"); }},
      {"address with a blank",
       [](Json::Value& m) { m["data"]["mediaserver"]["ip"] = "10.0.0.9 x"; }},
      {"a side's own port out of range",
       [](Json::Value& m) {
         // The address is a good one, so the port alone decides the case: 70000 is above 65535,
         // the largest port number.
         m["data"]["participants"][1]["mediaserver"]["ip"] = "10.0.0.9";
         m["data"]["participants"][1]["mediaserver"]["port"] = 70000;
       }},
      {"a side's own address not an object",
       [](Json::Value& m) { m["data"]["participants"][0]["mediaserver"] = "10.0.0.9:40000"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed join leaves the channel in the failed state, so each case starts from a new
    // fixture. These calls come on top of the ones gtest makes around the test, so SetUp() and
    // TearDown() must both bear being run repeatedly.
    SetUp();
    openAndJoin();
    delegate->clear();
    Json::Value reply = joined();
    c.spoil(reply);
    deliver(reply);
    EXPECT_EQ(delegate->count("mockRemoteSdp"), 0u);
    EXPECT_EQ(delegate->count("roomBaseData"), 0u);
    EXPECT_TRUE(delegate->eventTypes().empty());
    EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateFailed);
    TearDown();
  }
}

TEST_F(QrtcJoinChannel, UnansweredJoinFailsAfterItsTimeOut) {
  openAndJoin();
  // Nine seconds are too few and eleven in total are enough, which places the time-out between the
  // two without fixing its exact value.
  pump.advance(seconds(9));
  EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateOpen);
  pump.advance(seconds(2));
  EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateFailed);
  // A reply after the failure is not applied.
  delegate->clear();
  deliver(joined());
  EXPECT_EQ(delegate->count("mockRemoteSdp"), 0u);
}

TEST_F(QrtcJoinChannel, NoJoinWithoutPublisherFactsOrOpenChannel) {
  // setUp() is the fixture's helper, not gtest's SetUp(). It prepares the channel without opening
  // it, so the join below meets a channel that is not open.
  setUp();
  channel->joinRtcRoomV4(publisherFacts(), subscriberFacts(), "manual", {21}, {11}, {}, false);
  settle();
  channel->setupSignaleChannel();
  ASSERT_TRUE(
      pump.pumpUntil([&] { return channel->signalChannelStates() == RtcSignalChannelStateOpen; }));
  settle();
  // Still nothing after the channel has opened: the early join was dropped, not kept for later.
  EXPECT_TRUE(socket->sent().empty());
  channel->joinRtcRoomV4(std::nullopt, subscriberFacts(), "manual", {21}, {11}, {}, false);
  settle();
  EXPECT_TRUE(socket->sent().empty());
}

// The session id is taken even though there is no data. The room report is still made, with a null
// room, but no side has facts to hand over and nobody is announced as joined.
TEST_F(QrtcJoinChannel, ReplyWithoutDataSetsTheSessionAndRaisesNoEvents) {
  openAndJoin();
  delegate->clear();
  Json::Value m;
  m["janus"] = "qrtc_joined";
  m["session_id"] = Json::Int64(kSession);
  deliver(m);
  EXPECT_EQ(channel->getSessionID(), kSession);
  ASSERT_EQ(delegate->count("roomBaseData"), 1u);
  EXPECT_TRUE(delegate->callsNamed("roomBaseData")[0].args["room"].isNull());
  EXPECT_EQ(delegate->count("mockRemoteSdp"), 0u);
  EXPECT_TRUE(delegate->eventTypes().empty());
}
