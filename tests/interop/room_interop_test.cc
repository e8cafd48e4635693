// A browser in a room of the room server, beside a native participant: the browser logs in
// with the room protocol over a WebSocket and publishes its fake camera and microphone; the
// native participant decodes its audio and its H.264 video, and the browser decodes the native
// participant's audio and video. Media between them runs over UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "platform/webrtc/audio_signal.h"
#include "platform/webrtc/media_track.h"
#include "platform/webrtc/packet_network.h"
#include "tests/interop/browser_harness.h"
#include "tests/interop/decoded_picture_renderer.h"
#include "tests/interop/remote_tracks.h"
#include "tests/platform/webrtc/audio_analysis.h"
#include "tests/platform/webrtc/fixture.h"
#include "tests/support/room_test_client.h"
#include "tools/roomserver/room_server.h"

using namespace interop;
using namespace webrtc_test;
using roomserver::test::at;
using roomserver::test::idAt;
using roomserver::test::TestClient;

namespace {

// Each side subscribes by passing the other's user id as the feed id, so these two numbers name
// both the users and their feeds. They must differ.
constexpr int64_t kBrowserUser = 501, kNativeUser = 502;
// Bounds one wait, not the whole test: each reply or media condition gets the full 20 seconds
// again.
constexpr auto kTimeout = std::chrono::seconds(20);

// A value that jsonAsString can't turn into text becomes "", so a missing reply field fails the
// comparison that uses it and needs no check of its own.
std::string str(const Json::Value& v) { return platform::jsonAsString(v).value_or(""); }

// Given to both the native engine's factory and the room server's media side, so that the two use
// the same transport and address.
platform::rtc::PacketNetworkSettings udpOnLoopback() {
  platform::rtc::PacketNetworkSettings udp;
  udp.network = platform::rtc::PacketNetwork::Udp;
  udp.udpAddress = "127.0.0.1";
  return udp;
}

// The native participant: the room protocol from the test's client, media from the engine.
struct NativeParticipant {
  // Set before any connection is made, since joinAndPublish and subscribeTo create theirs from
  // this factory.
  NativeParticipant() { factory.setPacketNetworkSettings(udpOnLoopback()); }
  // Joining can stop at a failed assertion before some of these exist, hence the null checks. The
  // media connections close before the signalling client.
  ~NativeParticipant() {
    if (publisher) publisher->close();
    if (subscriber) subscriber->close();
    if (client) client->close();
  }

  // Sends one plugin message and blocks until the "event" reply with the same transaction arrives;
  // after a timeout the result is a null value. The `handle` parameter hides the member of that
  // name, which lets subscribeTo pass the subscriber's handle through the same session.
  Json::Value request(const std::string& name, Json::Value body, uint64_t handle,
                      Json::Value jsep = Json::Value()) {
    Json::Value m = roomserver::test::pluginMessage(session, handle, name, std::move(body));
    if (!jsep.isNull()) m["jsep"] = std::move(jsep);
    client->send(m);
    return client->waitForReply(str(m["transaction"]), "event", kTimeout).value_or(Json::Value());
  }

  // Leaves the participant logged in and publishing: the setup reply supplies the ids, then the
  // offer goes out with "configure" and the server's answer comes back. A failed ASSERT returns
  // from this method alone, so the caller has to check HasFatalFailure before going on.
  void joinAndPublish(uint16_t port) {
    TestClient::Options o;
    o.port = port;
    o.target = roomserver::test::queryTarget(roomserver::kDevelopmentToken, kNativeUser);
    client = TestClient::connect(o);
    ASSERT_TRUE(client);
    auto setup = roomserver::test::publisherSetup("app", "interop", kNativeUser, "native", false);
    client->send(setup);
    auto joined = client->waitForReply(str(setup["transaction"]), "setuped", kTimeout);
    ASSERT_TRUE(joined);
    // These have to be stored before the first request: request() puts the session into each
    // message, and subscribeTo later needs the room.
    session = idAt(*joined, {"data", "session_id"});
    handle = idAt(*joined, {"data", "handle_id"});
    room = idAt(*joined, {"data", "room"});
    publisher = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, makeRecorder());
    publisher->addTrack(factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "a"),
                        {"native"});
    publisher->addTrack(factory.videoTrackWithSource(factory.videoSource(), "v"), {"native"});
    auto offer = createOffer(*publisher);
    ASSERT_EQ("", setDescription(*publisher, offer, true));
    Json::Value jsep(Json::objectValue);
    jsep["type"] = "offer";
    // The text is read back from the connection, so the local description must already be set.
    jsep["sdp"] = publisher->localDescription()->sdp();
    Json::Value body(Json::objectValue);
    body["display"] = "native";
    auto configured = request("configure", body, handle, jsep);
    ASSERT_EQ("answer", str(at(configured, {"jsep", "type"}))) << configured.toStyledString();
    // Applying the server's answer as the remote description completes the exchange that the local
    // offer began.
    ASSERT_EQ("", setDescription(*publisher,
                                 std::make_shared<RTCSessionDescription>(
                                     RTCSdpType::Answer, str(at(configured, {"jsep", "sdp"}))),
                                 false));
  }

  // Here the roles are reversed: the server makes the offer, inside its setup reply, and the
  // participant sends its answer with "start". It needs the room id from joinAndPublish, so that
  // has to succeed first.
  void subscribeTo(int64_t feedId) {
    subscriber =
        factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, subscriberRecorder);
    Json::Value feeds(Json::arrayValue);
    feeds.append(Json::Value(Json::objectValue));
    feeds[0]["id"] = Json::Int64(feedId);
    auto setup = roomserver::test::subscriberSetup("app", int64_t(room), kNativeUser,
                                                   roomserver::kDevelopmentToken, feeds);
    client->send(setup);
    auto attached = client->waitForReply(str(setup["transaction"]), "setuped", kTimeout);
    ASSERT_TRUE(attached);
    // The subscription has a handle of its own; "start" must carry this one, not the publisher's.
    subscriberHandle = idAt(*attached, {"data", "handle_id"});
    // The remote offer has to be in place before an answer can be created from it.
    ASSERT_EQ("", setDescription(*subscriber,
                                 std::make_shared<RTCSessionDescription>(
                                     RTCSdpType::Offer, str(at(*attached, {"jsep", "sdp"}))),
                                 false));
    auto answer = createAnswer(*subscriber);
    ASSERT_TRUE(answer);
    ASSERT_EQ("", setDescription(*subscriber, answer, true));
    Json::Value jsep(Json::objectValue);
    jsep["type"] = "answer";
    jsep["sdp"] = answer->sdp();
    Json::Value body(Json::objectValue);
    body["room"] = Json::UInt64(room);
    auto started = request("start", body, subscriberHandle, jsep);
    ASSERT_EQ("ok", str(at(started, {"plugindata", "data", "started"})))
        << started.toStyledString();
  }

  std::shared_ptr<platform::rtc::AudioTrackImpl> remoteAudio() {
    return interop::remoteAudio(*subscriberRecorder);
  }
  std::shared_ptr<RTCVideoTrack> remoteVideo() { return interop::remoteVideo(*subscriberRecorder); }

  // Declared first, so it is destroyed last, after the connections created from it are released.
  RTCPeerConnectionFactory factory;
  std::unique_ptr<TestClient> client;
  // Zero until the setup replies fill them: joinAndPublish sets the first three, subscribeTo the
  // last.
  uint64_t session = 0, handle = 0, room = 0, subscriberHandle = 0;
  std::shared_ptr<RTCPeerConnection> publisher, subscriber;
  std::shared_ptr<Recorder> subscriberRecorder = makeRecorder();
};

// Starts a room server with the real media engine and opens the browser page before the test body
// runs. Members are destroyed in reverse order, so the native participant and the browser go
// before the server object.
class RoomInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty reason means the browser can run. Otherwise the test is skipped, not failed, and
    // nothing is started.
    if (auto why = BrowserHarness::unavailable(); !why.empty()) GTEST_SKIP() << why;
    roomserver::RoomServerOptions options;
    options.media = roomserver::MediaMode::Engine;
    options.mediaNetwork = udpOnLoopback();
    auto port = server.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
    std::string error;
    ASSERT_TRUE(browser.open("room.html", error)) << error;
  }
  // Runs after a skipped or failed SetUp too, so stop() can be reached without a successful start.
  // The browser and the native participant still exist at this point.
  void TearDown() override { server.stop(); }

  // Sends a request to the page and waits for the reply that bears the same type. A function that
  // returns a value can't use ASSERT, so a timeout records a failure and yields null, which
  // callers check to end the test.
  Json::Value call(Json::Value request) {
    browser.send(request);
    auto reply = browser.receive(request["type"].asString(), kTimeout);
    EXPECT_TRUE(reply) << browser.pageError();
    return reply.value_or(Json::Value());
  }

  roomserver::RoomServer server;
  uint16_t port_ = 0;
  BrowserHarness browser;
  NativeParticipant native;
};

}  // namespace

// The browser joins first because the native participant subscribes to its feed; the browser
// subscribes later, once the native side has published. Both directions then run at the same time
// while media is checked.
TEST_F(RoomInterop, BrowserAndNativeParticipantReceiveEachOther) {
  auto join = message("join");
  join["url"] = "ws://127.0.0.1:" + std::to_string(port_) +
                roomserver::test::queryTarget(roomserver::kDevelopmentToken, kBrowserUser);
  join["appId"] = "app";
  join["roomName"] = "interop";
  join["userId"] = Json::Int64(kBrowserUser);
  join["token"] = roomserver::kDevelopmentToken;
  ASSERT_FALSE(call(join).isNull());
  native.joinAndPublish(port_);
  // The assertions in joinAndPublish end only that method. Without this check the test would carry
  // on with unset ids and null connections.
  if (HasFatalFailure()) return;
  native.subscribeTo(kBrowserUser);
  if (HasFatalFailure()) return;

  // The browser's microphone, decoded by the native participant: above silence.
  auto sink = std::make_shared<RecordingAudioSink>();
  ASSERT_TRUE(waitUntil([&] { return native.remoteAudio() != nullptr; }, kTimeout));
  native.remoteAudio()->addSink(sink);
  // Waiting for two full seconds makes sure the peak below is taken over a complete window.
  ASSERT_TRUE(waitUntil([&] { return sink->seconds() >= 2.0; }, kTimeout));
  EXPECT_GT(peak(sink->last(2.0)), 1000);
  // The browser's fake camera, decoded by the native participant at the size it was sent.
  auto pictures = std::make_shared<DecodedPictureRenderer>();
  ASSERT_TRUE(waitUntil([&] { return native.remoteVideo() != nullptr; }, kTimeout));
  native.remoteVideo()->addRenderer(pictures);
  // A shortfall doesn't end the test, so the picture size and the browser's side are still
  // checked.
  EXPECT_TRUE(waitUntil([&] { return pictures->pictures() >= 30; }, kTimeout))
      << pictures->pictures() << " pictures decoded";
  EXPECT_EQ(std::make_pair(640, 480), pictures->size());

  // The native participant's tone, decoded by the browser.
  auto subscribe = message("subscribe");
  subscribe["appId"] = "app";
  subscribe["feed"] = Json::Int64(kNativeUser);
  ASSERT_FALSE(call(subscribe).isNull());
  auto wait = message("waitRoomAudio");
  wait["packets"] = 50;
  wait["level"] = 0.1;
  auto heard = call(wait);
  ASSERT_FALSE(heard.isNull());
  // Dividing by 32767 turns a 16-bit amplitude into the 0 to 1 scale of the browser's audioLevel.
  // If the level is missing, -1 stands in and lies outside the 0.05 tolerance, so the check fails.
  EXPECT_NEAR(platform::rtc::ToneSource::kFullVolumeAmplitude / 32767.0,
              platform::jsonDouble(heard["audio"], "audioLevel").value_or(-1), 0.05);
  // And the native participant's pictures, decoded by the browser as H.264.
  auto waitVideo = message("waitRoomVideo");
  waitVideo["frames"] = 30;
  auto seen = call(waitVideo);
  ASSERT_FALSE(seen.isNull());
  EXPECT_EQ("video/H264", platform::jsonString(seen["video"], "mimeType"));
  EXPECT_EQ(640, platform::jsonInt64(seen["video"], "frameWidth"));
  EXPECT_EQ(480, platform::jsonInt64(seen["video"], "frameHeight"));
}
