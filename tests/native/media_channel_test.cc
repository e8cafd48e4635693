// The data-channel session against a scripted server side: the join goes out on a fake socket of
// the real signalling channel, data-channel requests are answered through the session's own
// received-text path, and room events arrive the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "native/rtc_media_channel.h"
#include "platform/webrtc/qrtc_setting.h"
#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_session_description.h"
#include "sdk/model/rtc_message_info.h"
#include "tests/native/test_files.h"
#include "tests/signal/signal_channel_fixture.h"
#include "tests/support/wait.h"

using namespace signal_test;

namespace {

class StubTrack : public RTCAudioTrack {
 public:
  explicit StubTrack(std::string kind) : kind_(std::move(kind)) {}
  std::string kind() const override { return kind_; }
  std::string trackId() const override { return kind_ + "-track"; }
  bool isEnabled() const override { return true; }
  void setIsEnabled(bool) override {}
  RTCMediaStreamTrackState readyState() const override { return RTCMediaStreamTrackState::Live; }
  std::shared_ptr<RTCAudioSource> source() const override { return nullptr; }

 private:
  std::string kind_;
};

// Records the session's reports and plays the server: each request sent on a data channel is
// answered, unless `answer` says otherwise, with every stream it names marked by `success`.
class ScriptedServer : public RtcMediaChannelDelegate {
 public:
  // Held weakly, so the server does not keep the session alive. Once the test has dropped its
  // session, lock() fails and a request gets no reply.
  std::weak_ptr<RtcMediaChannel> session;
  bool answer = true;
  bool success = true;
  // Left empty, the server gives no opinion (nullopt) on any user. A test that sets it decides for
  // each user id.
  std::function<bool(int64_t)> allow;

  // Records the message first and replies from inside the session's own send call. The lock on mu
  // ends before processMessage: a report that came back on this thread would otherwise lock the
  // same non-recursive mutex twice.
  void onSendMessage(int64_t direction, int64_t type, const std::string& message) override {
    // Text that does not parse becomes a null value, whose members read as empty strings, so it is
    // recorded without a request name and gets no answer.
    auto parsed = platform::jsonParse(message).value_or(Json::Value());
    add("send " + std::to_string(direction) + "/" + std::to_string(type) + " " +
        parsed["data"]["request"].asString());
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(parsed);
    }
    const std::string request = parsed["data"]["request"].asString();
    if (!answer || request.empty()) return;
    Json::Value reply;
    reply["type"] = "QRTC_CLIENT_SIGNAL";
    // The transaction is copied from the request, so that the reply can be matched to it.
    reply["data"]["transaction"] = parsed["data"]["transaction"];
    reply["data"]["response"] = request;
    reply["data"]["handleId"] = 5001;
    Json::Value streams(Json::arrayValue);
    // Reads `success` at the moment of answering, so a test can join with accepted requests and
    // have later ones refused.
    auto named = [&](const Json::Value& s) {
      Json::Value r;
      r["mid"] = s["mid"];
      r["type"] = s["type"];
      r["action"] = "switch";
      r["success"] = success;
      streams.append(r);
    };
    // A request may name its streams under feeds or directly under data. The form that is absent
    // reads as null and iterates as empty, so both loops can run on every request.
    for (const auto& feed : parsed["data"]["feeds"])
      for (const auto& s : feed["streams"]) named(s);
    for (const auto& s : parsed["data"]["streams"]) named(s);
    reply["data"]["streams"] = streams;
    if (auto s = session.lock()) s->processMessage(*platform::jsonCompact(reply));
  }
  void didNotifyMessageArrival(std::shared_ptr<RtcMessageInfo> m) override {
    add("message " + m->message.value_or(""));
  }
  void onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) override {
    add("levels " + std::to_string(levels.size()));
  }
  void onReceiveRemoteTrack(int64_t userId, int64_t type, const std::string& nick,
                            std::shared_ptr<RTCMediaStreamTrack> track) override {
    add("track " + std::to_string(userId) + " " + std::to_string(type) + " " + nick + " " +
        (track ? track->kind() : "none"));
  }
  void onRemotePublishStateChange(int64_t type, int64_t userId, bool streaming) override {
    add("state " + std::to_string(type) + " " + std::to_string(userId) + " " +
        (streaming ? "on" : "off"));
  }
  void onRemoveRemoteUser(int64_t userId, const std::optional<std::string>&, bool isSubscribed,
                          bool isLeaving) override {
    add("remove " + std::to_string(userId) + " subscribed=" + (isSubscribed ? "1" : "0") +
        " leaving=" + (isLeaving ? "1" : "0"));
  }
  void onLeaving(std::optional<int64_t>, int64_t) override { add("leaving"); }
  void onUpdateEvent(int64_t userId, const std::string&) override {
    add("update " + std::to_string(userId));
  }
  void onQRtcUp(int64_t handle, const std::string& ip) override {
    add("qrtcup " + std::to_string(handle) + " " + ip);
  }
  void setVolume(float, const std::shared_ptr<RTCAudioTrack>&) override { add("volume"); }
  void notifyRemotePublishResult(bool result, int64_t userId) override {
    add(std::string("published ") + (result ? "1 " : "0 ") + std::to_string(userId));
  }
  std::optional<bool> enableSubscribeRemoteUserId(int64_t userId) override {
    if (!allow) return std::nullopt;
    return allow(userId);
  }

  // Hands over the recorded calls and empties the list, so an assertion sees just what came since
  // the previous take(). The parsed requests are kept.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(calls, {});
  }
  // Searches everything sent since this server was made, because take() does not clear `requests`.
  // A test that needs a fresh count needs a fresh server.
  std::vector<Json::Value> sentRequests(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Json::Value> out;
    for (const auto& r : requests)
      if (r["data"]["request"].asString() == name) out.push_back(r);
    return out;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
  }
  // Guards both lists below: reports may come from the session's queue while the test thread reads
  // them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Json::Value> requests;
};

std::string corpus(const std::string& name) {
  return sdptest::readFile(sdptest::dataPath("corpus/" + name));
}

// The publisher offer without its audio section.
std::string videoOnlyOffer() {
  // Relies on the audio section standing before the video section in the offer. The erased length
  // is the distance between the two markers, so the session lines ahead of the audio and
  // everything from the video on stay.
  std::string sdp = corpus("engine_publisher_offer_dtls.sdp");
  size_t audio = sdp.find("m=audio");
  size_t video = sdp.find("m=video");
  sdp.erase(audio, video - audio);
  return sdp;
}

// Joins three parts: the signalling channel and fake socket of ChannelTest, the session under
// test, and the scripted server that is its delegate. Calls into the session may only queue work,
// so tests call drain() before they look at the server's records or the session's books.
class MediaChannelTest : public ChannelTest {
 protected:
  // Makes a new server, so its records and switches start afresh. One test calls this again for
  // each of its cases and depends on that.
  void SetUp() override {
    ChannelTest::SetUp();
    settings->prune = true;
    settings->autoSubscribe = true;
    server = std::make_shared<ScriptedServer>();
  }

  // Releases the session while the channel it was given still exists. The null check covers tests
  // without a session and a second run after a test has called TearDown itself. A session that was
  // already released in a test is released again here, so releaseChannel must bear a second call.
  void TearDown() override {
    if (session) session->releaseChannel();
    session.reset();
    ChannelTest::TearDown();
  }

  // Runs what the data-channel queue has, and what that queues again.
  static void drain() {
    // Each sync returns once the work queued ahead of it has run. Work queued by that work is
    // caught by the next round, so chains of up to six steps are finished when this returns.
    for (int i = 0; i < 6; ++i) RtcMediaChannel::dataChannelQueue()->sync([] {});
  }

  // The server learns of the session before setupChannel hands the server over as delegate, so it
  // can already reply to a request made during set-up. Settings must be changed before this call,
  // since they are passed on here.
  void makeSession(int64_t mode, int32_t streams = 2, bool flexfec = false) {
    session = std::make_shared<RtcMediaChannel>();
    server->session = session;
    session->setupChannel(server, mode, streams, flexfec, "dtls", settings);
    session->setWss(channel, kLocalUser, "alice");
  }

  // A joined session whose subscriber connection receives on mids "0" (audio) and "1" (video)
  // and, with two streams, "3" and "4".
  void join(int64_t mode, int32_t streams = 2) {
    // The order matters: the publisher facts (kind 0), the subscriber facts (kind 3) and the
    // opened channel must all be there before requestJoinRtcRoom, or no join is made. The
    // assertion in the middle returns from this helper only; the calling test would go on.
    makeSession(mode, streams);
    open();
    session->synopsSdp(0, corpus("engine_publisher_offer_dtls.sdp"));
    session->synopsSdp(3, corpus("engine_subscriber_offer_dtls.sdp"));
    session->setIsChannelOpened(true);
    session->requestJoinRtcRoom();
    ASSERT_TRUE(session->isRequestedJoinRoom());
    session->setRoomBaseData(kRoom, kPublisherHandle, kSubscriberHandle);
    // Stream i takes audioMids[i] and videoMids[i]. Mid "2" is left out because it belongs to the
    // data section, which has no track.
    const char* audioMids[] = {"0", "3"};
    const char* videoMids[] = {"1", "4"};
    // There are just two pairs of mids, so a larger stream count still adds no more than two pairs
    // of tracks.
    for (int i = 0; i < streams && i < 2; ++i) {
      session->addAudioTrack(std::make_shared<StubTrack>("audio"), audioMids[i]);
      session->addVideoTrack(std::make_shared<StubTrack>("video"), videoMids[i]);
    }
    drain();
    // Throws away the reports of joining, so that a test's expected list starts with its own first
    // step.
    server->take();
  }

  // A room event of the server, through the received-text path.
  void serverEvent(const std::string& data) {
    // The data argument must be the text of a whole JSON object, as it is pasted in unchanged.
    session->processMessage(R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":)" + data + "}");
    drain();
    settle();
  }

  // Announces each id with one connected audio and one connected video stream. Id 11 gives
  // nickName "u11", display "d11" and the mids "a11" and "v11"; the expected reports below are
  // spelled from these.
  void publishers(std::initializer_list<int64_t> ids) {
    std::string list;
    for (int64_t id : ids) {
      if (!list.empty()) list += ",";
      const std::string n = std::to_string(id);
      list += R"({"userId":)" + n + R"(,"nickName":"u)" + n + R"(","display":"d)" + n +
              R"(","streams":[{"mid":"a)" + n + R"(","type":"audio","connected":true},)" +
              R"({"mid":"v)" + n + R"(","type":"video","connected":true}]})";
    }
    serverEvent(R"({"event":"publishers","publishers":[)" + list + "]}");
  }

  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::shared_ptr<RtcMediaChannel> session;
};

}  // namespace

// The kept range is 1 to 32: 0 and -3 are raised to 1, 5 passes unchanged and 40 is cut to 32.
TEST_F(MediaChannelTest, SetUpClampsTheAllocatedStreams) {
  for (auto [given, kept] : {std::pair{0, 1}, {-3, 1}, {5, 5}, {40, 32}}) {
    makeSession(0, given);
    EXPECT_EQ(session->allocatedStreams(), kept) << given;
  }
}

// Asks for the join after each single step, so every early attempt lacks at least one condition.
// The first call after the subscriber facts sends the join and the repeated one sends nothing,
// which leaves exactly one frame on the socket.
TEST_F(MediaChannelTest, JoinsOnceWhenFactsAndSocketAreAllThere) {
  makeSession(0, 2);
  open();
  session->synopsSdp(1, corpus("engine_publisher_offer_dtls.sdp"));  // not a facts kind
  session->requestJoinRtcRoom();
  session->synopsSdp(0, corpus("engine_publisher_offer_dtls.sdp"));
  session->requestJoinRtcRoom();
  session->setIsChannelOpened(true);
  session->requestJoinRtcRoom();
  EXPECT_FALSE(session->isRequestedJoinRoom());  // no subscriber facts yet
  session->synopsSdp(3, corpus("engine_subscriber_offer_dtls.sdp"));
  session->requestJoinRtcRoom();
  session->requestJoinRtcRoom();
  settle();
  auto joins = socket->sent();
  ASSERT_EQ(joins.size(), 1u);
  const Json::Value& body = joins[0]["body"];
  EXPECT_EQ(body["roomConfig"]["subscribeMode"].asString(), "manual");
  // Participant 0 is the publisher and participant 1 the subscriber. The two offers have different
  // ufrags, so facts put under the wrong participant would show here.
  EXPECT_EQ(body["participants"][0]["sdpInfo"]["clientIceUfrag"].asString(), "Ab3d");
  EXPECT_EQ(body["participants"][1]["sdpInfo"]["clientIceUfrag"].asString(), "Qr5t");

  auto audio = session->nsAudioSsrcs();
  auto video = session->nsVideoSsrcs();
  ASSERT_EQ(audio.size(), 2u);
  ASSERT_EQ(video.size(), 2u);
  // The upper bound is above the largest 32-bit signed number, 2147483647, so SSRCs have to be
  // carried as int64_t and read with asInt64.
  for (int64_t ssrc : {audio[0], audio[1], video[0], video[1]}) {
    EXPECT_GE(ssrc, 1000000000);
    EXPECT_LE(ssrc, 3147483646);
  }
  // Each stream books an audio and a video mid: the first has 0 and 1, the second 3 and 4. Mid 2
  // is the data section, booked with "0" because it has no SSRC.
  std::map<std::string, std::string> expected = {{"0", std::to_string(audio[0])},
                                                 {"1", std::to_string(video[0])},
                                                 {"2", "0"},
                                                 {"3", std::to_string(audio[1])},
                                                 {"4", std::to_string(video[1])}};
  EXPECT_EQ(session->midSsrcDict(), expected);
  const Json::Value& subStreams = body["participants"][1]["sdpInfo"]["streams"];
  EXPECT_EQ(subStreams[3]["ssrc"].asInt64(), audio[1]);
}

// With the audio section cut out, the ufrag, password and fingerprint have to be found in what is
// left of the offer. The video stream then moves up to index 0 of the announced streams.
TEST_F(MediaChannelTest, VideoOnlyPublisherAnnouncesItsOwnIceAndDtlsFacts) {
  settings->audio = false;
  makeSession(0, 1);
  open();
  session->synopsSdp(0, videoOnlyOffer());
  session->synopsSdp(3, corpus("engine_subscriber_offer_dtls.sdp"));
  session->setIsChannelOpened(true);
  session->requestJoinRtcRoom();
  settle();
  auto joins = socket->sent();
  ASSERT_EQ(joins.size(), 1u);
  const Json::Value& info = joins[0]["body"]["participants"][0]["sdpInfo"];
  EXPECT_EQ(info["clientIceUfrag"].asString(), "Ab3d");
  EXPECT_FALSE(info["clientIcePwd"].asString().empty());
  EXPECT_EQ(info["clientDtlsFingerprint"].asString().substr(0, 5), "3C:91");
  EXPECT_EQ(info["streams"][0]["type"].asString(), "video");
}

// The join announces the subscriber's sections and the session books their SSRCs by mid: both
// name the same sections, also when the session and its channel were given no settings.
struct LayoutCase {
  const char* label;
  bool withSettings, audio, video;
  // Two streams for each enabled kind plus one data section: 2 + 2 + 1 = 5 with both kinds, 2 + 1
  // = 3 with one.
  size_t sections;
};
// GoogleTest finds this overload by argument type and prints the label in failures instead of the
// raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }

class SubscriberLayout : public MediaChannelTest,
                         public ::testing::WithParamInterface<LayoutCase> {};

// Rebuilds the book from the join that went out, in the same form as midSsrcDict(), and compares
// the two maps whole. A section missing on either side, or an SSRC that differs, fails the test.
TEST_P(SubscriberLayout, JoinAndBookNameTheSameSections) {
  const LayoutCase& c = GetParam();
  if (c.withSettings) {
    settings->audio = c.audio;
    settings->video = c.video;
  } else {
    // The settings can be dropped only here: SetUp still writes to them, and makeSession passes
    // them on.
    settings.reset();
  }
  // FlexFEC is switched on so that the loop below can check that flexfecSsrc stands on video
  // sections and on no others.
  makeSession(0, 2, true);
  open();
  session->synopsSdp(0, corpus("engine_publisher_offer_dtls.sdp"));
  session->synopsSdp(3, corpus("engine_subscriber_offer_dtls.sdp"));
  session->setIsChannelOpened(true);
  session->requestJoinRtcRoom();
  settle();
  // Without settings the channel also logs in the usual way: only the join counts here.
  std::vector<Json::Value> joins;
  for (const Json::Value& frame : socket->sent()) {
    if (frame["qrtc"].asString() == "qrtc_join") joins.push_back(frame);
  }
  ASSERT_EQ(joins.size(), 1u);
  const Json::Value& streams = joins[0]["body"]["participants"][1]["sdpInfo"]["streams"];
  std::map<std::string, std::string> announced;
  for (const Json::Value& stream : streams) {
    const bool data = stream["type"].asString() == "data";
    EXPECT_EQ(stream["mid"].asString(), std::to_string(stream["mindex"].asInt64()));
    // Data sections are entered as "0" because the session's book does the same.
    announced[stream["mid"].asString()] = data ? "0" : std::to_string(stream["ssrc"].asInt64());
    EXPECT_EQ(stream.isMember("flexfecSsrc"), stream["type"].asString() == "video")
        << stream.toStyledString();
  }
  // This also catches a repeated mid: the map would fold the two sections into one entry and the
  // count would come out too small.
  EXPECT_EQ(announced.size(), c.sections);
  EXPECT_EQ(session->midSsrcDict(), announced);
}

INSTANTIATE_TEST_SUITE_P(Settings, SubscriberLayout,
                         ::testing::Values(LayoutCase{"AudioAndVideo", true, true, true, 5},
                                           LayoutCase{"AudioOnly", true, true, false, 3},
                                           LayoutCase{"VideoOnly", true, false, true, 3},
                                           LayoutCase{"NoSettings", false, true, true, 5}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           // The label becomes part of the test name, so it must be unique and
                           // made of letters, digits and underscores.
                           return info.param.label;
                         });

// Kind 1 gives the answer for the publisher connection and kind 3 the offer for the subscriber
// connection, both built from the server's facts. Another kind, such as 5, gives nothing.
TEST_F(MediaChannelTest, SynthesisedDescriptionsCarryTheServerAndOwnFacts) {
  join(0);
  SyntheSdpParams server =
      SyntheSdpParams::initWithIp("10.0.0.9", 40000, "srvufrag", "srvpwd", "passive",
                                  "3C:91:0E:7A:55:D2:18:AF:64:B0:29:CE:F3:07:8D:41:9A:12:E5:6B:"
                                  "C7:30:8F:D4:21:7E:B9:05:6C:FA:43:98");
  auto answer = session->syntheSdp(1, server);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("a=ice-ufrag:srvufrag"), std::string::npos);
  auto offer = session->syntheSdp(3, server);
  ASSERT_TRUE(offer);
  // Looks for the second video SSRC, which shows that the offer covers the further allocated
  // stream and not just the first.
  EXPECT_NE(offer->find(std::to_string(session->nsVideoSsrcs()[1])), std::string::npos);
  EXPECT_FALSE(session->syntheSdp(5, server));
  // This description speaks for the client's own side, so it carries the ufrag of the subscriber
  // facts, Qr5t, and not the server's.
  auto local = session->mockSubscriberAnswerSdp("10.0.0.9", 40000);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->type(), RTCSdpType::Answer);
  EXPECT_NE(local->sdp().find("a=ice-ufrag:Qr5t"), std::string::npos);
  EXPECT_NE(local->sdp().find("a=setup:active"), std::string::npos);
}

TEST_F(MediaChannelTest, ManualModeSubscribesAudioThenVideoAndHandsOverTheTracks) {
  join(0);
  publishers({11});
  // The comparison is exact, so order counts too. The audio track is reported with an empty nick,
  // hence the two spaces in "track 11 0  audio", while the video track carries the display name
  // d11.
  auto calls = server->take();
  // The publisher list subscribes both streams at once; the responses follow.
  // The requests leave after the session's own reports of the same step.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "track 11 0  audio", "state 0 11 on", "track 11 1 d11 video",
                       "state 1 11 on", "send 1/4 update_streams", "send 1/4 update_streams",
                       "state 0 11 on", "update 11", "state 1 11 on", "update 11"}));
  // The books map the receiving mid to the user it now carries, not to the publisher's own mid
  // "a11" or "v11".
  EXPECT_EQ(session->subscribedAudioTrackDict(), (RtcMediaChannel::SubscribedMap{{"0", 11}}));
  EXPECT_EQ(session->subscribedVideoTrackDict(), (RtcMediaChannel::SubscribedMap{{"1", 11}}));
  auto user = channel->getUserWithID(11);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->audio && user->video && user->streaming);
  // The lookup goes from the SSRC text to its mid and on to the user booked there. An SSRC that is
  // in no section gives an empty result.
  EXPECT_EQ(session->getUserIDBySSRC(session->midSsrcDict()["1"]), 11);
  EXPECT_FALSE(session->getUserIDBySSRC("12345"));
}

// Asking for both kinds of user 11 makes two requests in mode 0, audio first. Mode 2 requests just
// the video, and mode 1 requests nothing.
TEST_F(MediaChannelTest, ModesDecideWhatTheClientSubscribesItself) {
  struct Case {
    int64_t mode;
    size_t requests;
    const char* firstType;
  };
  for (const Case& c : {Case{0, 2, "audio"}, Case{2, 1, "video"}, Case{1, 0, ""}}) {
    SCOPED_TRACE(c.mode);
    // Each case needs its own session and server, since sentRequests() counts over the server's
    // whole life.
    SetUp();
    join(c.mode);
    serverEvent(R"({"event":"joined","publisher":11,"display":"d11","streams":[)"
                R"({"mid":"a11","type":"audio"},{"mid":"v11","type":"video"}]})");
    server->take();
    session->setSubscribeState(true, true, true, {11});
    drain();
    // take() left the requests in place, so this count covers the joined event and
    // setSubscribeState together.
    auto sent = server->sentRequests("update_streams");
    ASSERT_EQ(sent.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(sent[0]["data"]["feeds"][0]["streams"][0]["type"].asString(), c.firstType);
    }
    TearDown();
  }
}

// In mode 2 a published audio stream is reported as on without a request from the client. The
// exact list would show a "send" entry if there were one.
TEST_F(MediaChannelTest, AudioAutoPublishedEventNamesThePublisher) {
  join(2);
  serverEvent(R"({"event":"published","publisher":11,"display":"d11","mid":"a11","type":"audio"})");
  auto calls = server->take();
  EXPECT_EQ(calls, (std::vector<std::string>{"state 0 11 on"}));
}

TEST_F(MediaChannelTest, RefusedSubscriptionFreesItsMidAndReportsTheStreamOff) {
  join(0);
  // Changed only after the join, so that just the subscription requests are refused.
  server->success = false;
  publishers({11});
  EXPECT_TRUE(session->subscribedAudioTrackDict().empty());
  EXPECT_TRUE(session->subscribedVideoTrackDict().empty());
  EXPECT_TRUE(session->subscribedUsers().empty());
  auto calls = server->take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "state 1 11 off"), calls.end());
  // The user counts as subscribed up to the refusal and is still in the room, hence subscribed=1
  // and leaving=0. The channel keeps the user below, with all three flags cleared.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remove 11 subscribed=1 leaving=0"), calls.end());
  auto user = channel->getUserWithID(11);
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->video || user->audio || user->streaming);
}

// A mid is booked when the request leaves, not when the answer comes. The booking is still there
// after 9 seconds and gone after 11, so the time-out must lie between the two.
TEST_F(MediaChannelTest, UnansweredSubscriptionCountsAsRefusedAfterItsTimeOut) {
  join(0);
  server->answer = false;
  publishers({11});
  server->take();
  pump.advance(std::chrono::seconds(9));
  drain();
  EXPECT_EQ(session->subscribedVideoTrackDict().size(), 1u);
  pump.advance(std::chrono::seconds(2));
  drain();
  EXPECT_TRUE(session->subscribedVideoTrackDict().empty());
  EXPECT_TRUE(session->subscribedAudioTrackDict().empty());
  auto calls = server->take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "state 1 11 off"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remove 11 subscribed=1 leaving=0"), calls.end());
}

// Places are counted by user, not by kind. User 11 holds the single place through audio alone, so
// user 12 is kept out although mid "1" is free.
TEST_F(MediaChannelTest, UnsubscribingOneKindKeepsTheUserCounted) {
  join(0, 1);
  publishers({11});
  server->take();
  session->setSubscribeState(false, false, true, {11});
  drain();
  EXPECT_TRUE(session->subscribedVideoTrackDict().empty());
  EXPECT_EQ(session->subscribedUsers(), (std::vector<int64_t>{11}));
  auto calls = server->take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove 11 subscribed=1 leaving=0"), 0);
  // With one stream allocated and user 11 still on audio, another user cannot take the video.
  publishers({12});
  EXPECT_TRUE(session->subscribedVideoTrackDict().empty());
  EXPECT_EQ(session->subscribedUsers(), (std::vector<int64_t>{11}));
  // The last kind gone: the user is removed from the book and from what the client receives.
  session->setSubscribeState(false, true, false, {11});
  drain();
  EXPECT_TRUE(session->subscribedUsers().empty());
  calls = server->take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remove 11 subscribed=1 leaving=0"), calls.end());
}

// Users 11 and 12 fill the two allocated places. User 13 is turned away but remains known to the
// channel, with streaming false.
TEST_F(MediaChannelTest, SubscriptionsStopAtTheAllocatedUsersAndRefusedUsers) {
  server->allow = [](int64_t id) { return id != 13; };
  join(0, 2);
  publishers({11, 12, 13});
  EXPECT_EQ(session->subscribedUsers(), (std::vector<int64_t>{11, 12}));
  auto refused = channel->getUserWithID(13);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->streaming);
}

TEST_F(MediaChannelTest, DeparturesTellWhetherTheUserWasSubscribed) {
  join(0);
  publishers({11});
  // User 12 joins without streams, so there is nothing to subscribe to, and the later departure
  // reports subscribed=0.
  serverEvent(R"({"event":"joined","publisher":12,"display":"d12","streams":[]})");
  server->take();
  serverEvent(R"({"event":"leaved","publisher":11})");
  serverEvent(R"({"event":"leaved","publisher":12})");
  EXPECT_EQ(server->take(), (std::vector<std::string>{"remove 11 subscribed=1 leaving=1",
                                                      "remove 12 subscribed=0 leaving=1"}));
  EXPECT_TRUE(session->subscribedUsers().empty());
  // The section keeps its SSRC after the departure; what has gone is the user booked on its mid,
  // so the lookup comes back empty.
  EXPECT_FALSE(session->getUserIDBySSRC(session->midSsrcDict()["1"]));
}

TEST_F(MediaChannelTest, SsrcLookupsFromAnotherThreadWhileTheBookChanges) {
  join(0);
  // Copied once before the thread starts. The SSRC belongs to the mid and stays the same while
  // users come and go on it, so one text serves the whole test.
  const std::string ssrc = session->midSsrcDict()["1"];
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread statistics([&] {
    while (!stop.load()) {
      // An empty result never equals 11, so a lookup that falls between two subscriptions is
      // simply not counted.
      if (session->getUserIDBySSRC(ssrc) == 11) seen.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    publishers({11});
    serverEvent(R"({"event":"leaved","publisher":11})");
  }
  publishers({11});
  // The thread reads this test's local variables by reference, and destroying a std::thread that
  // was not joined ends the program. It is therefore stopped and joined before the last check.
  stop = true;
  statistics.join();
  EXPECT_EQ(session->getUserIDBySSRC(ssrc), 11);
}

// In mode 1 the server says which feed arrives on which mid. Mid "1" has a track from join() and
// is reported as user 11's; mid "9" has none, so its event reports nothing. Feeds set up this way
// do not enter the client's own subscription book.
TEST_F(MediaChannelTest, AutoModeTakesTheServersFeedAnnouncements) {
  join(1);
  session->processMessage(
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"feedInfo","handleId":5001,"mid":"1","type":"video","feedMid":"v11","feedId":11}})");
  session->processMessage(
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"feedInfo","handleId":5001,"mid":"9","type":"video","feedMid":"v12","feedId":12}})");
  drain();
  EXPECT_EQ(server->take(), (std::vector<std::string>{"track 11 1  video", "state 1 11 on"}));
  EXPECT_TRUE(session->subscribedVideoTrackDict().empty());
}

TEST_F(MediaChannelTest, UserEventsMessagesAndOwnNotices) {
  join(0);
  session->processMessage(
      R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"joined","userId":7,"nickname":"me"}})");
  session->processMessage(
      R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"joined","userId":12,"nickname":"b"}})");
  session->processMessage(
      R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"published","userId":12,"nickname":"b"}})");
  session->processMessage(
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup","handleId":2001,"clientUdpIp":"10.1.2.3"}})");
  drain();
  settle();
  // The two joined events reach no delegate method. Their effect is seen in the channel, which now
  // knows user 12.
  EXPECT_EQ(server->take(), (std::vector<std::string>{"published 1 12", "qrtcup 2001 10.1.2.3"}));
  EXPECT_TRUE(channel->getUserWithID(12));
  EXPECT_EQ(channel->getUserWithID(7), channel->getUserWithID(kLocalUser));

  session->configPublishState(false, false, false);
  session->configPublishState(false, true, true);
  session->broadcastEvent(2);
  drain();
  auto calls = server->take();
  // Two configPublishState calls lead to a single pause_resume message. The broadcast has no
  // request name, so its entry ends in a space and the server does not answer it.
  EXPECT_EQ(calls, (std::vector<std::string>{"send 0/4 pause_resume", "send 0/3 "}));
}

// Checks that work already queued looks at the released state when it runs, not just when it is
// queued. Holding the queue makes the order certain: release first, then the two received events,
// the subscription and the broadcast.
TEST_F(MediaChannelTest, NothingQueuedRunsAfterRelease) {
  join(0);
  // The queue is held until the work below is queued; then the session is released first.
  std::promise<void> queued;
  // A std::future can only be moved. The shared form can be copied into the queued task.
  auto gate = queued.get_future().share();
  auto held = session;
  RtcMediaChannel::dataChannelQueue()->async([gate, held] {
    gate.wait();
    held->releaseChannel();
  });
  session->processMessage(
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"publishers","publishers":[{"userId":11,"streams":[{"mid":"v11","type":"video","connected":true}]}]}})");
  session->processMessage(
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup","handleId":2001,"clientUdpIp":"10.1.2.3"}})");
  session->setSubscribeState(true, true, true, {11});
  session->broadcastEvent(2);
  queued.set_value();
  drain();
  EXPECT_TRUE(session->isReleased());
  EXPECT_TRUE(server->take().empty());
  EXPECT_TRUE(session->subscribedUsers().empty());
  // Nor does a join start once released.
  session->requestJoinRtcRoom();
  settle();
  // The one frame is the join made by join(); the request after the release has added none.
  EXPECT_EQ(socket->sent().size(), 1u);
}
