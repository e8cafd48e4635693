// Screen share added after joining, through the local room server's media endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/rtc_video_capturer.h"
#include "tests/common/client_e2e_fixture.h"

namespace {

using client_test::ClientEndToEnd;
using client_test::Recorder;

// A capturer with no device behind it: a requested frame rate or size is accepted and dropped.
class ScreenCapturer : public QueloVideoCapturer {
 public:
  void setFps(int32_t) override {}
  void setResolution(double, double) override {}
};

// Supplies a screen capturer for the screen-share target.
class ScreenRecorder : public Recorder {
 public:
  // The same capturer is returned on each request for the screen, and null for any other target.
  // The recorder keeps its own reference, so the capturer lives at least as long as the recorder.
  std::shared_ptr<QueloMediaCapturer> getCustomCapturerForMediaTarget(
      RTCClient&, const std::string& mediaTarget) override {
    return mediaTarget == "video_screen" ? screen : nullptr;
  }
  std::shared_ptr<ScreenCapturer> screen = std::make_shared<ScreenCapturer>();
};

class ScreenShareEndToEnd : public ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  // Returns before the join is complete, so the caller has to pump until isJoinedRoom. The
  // multi-stream flag is set before connecting because it is written into the signalling URL. The
  // server address is used up by one connect, so it is set anew here for each party.
  Party joinWith(std::shared_ptr<Recorder> recorder, int64_t userId) {
    Party party;
    party.recorder = std::move(recorder);
    auto settings = std::make_shared<RTCSettingContext>();
    settings->setScreenShareVideoResolution("1280x720");
    settings->setScreenShareVideoFps(10);
    settings->setScreenShareBitrate(1200);
    party.client = RTCClient::initWithDelegate(party.recorder, "app", roomserver::kDevelopmentToken,
                                               false, settings);
    party.client->setIsEnableMultiStream(true);
    party.client->createPeerConnectionFactory();
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    party.client->connectToRoomWithId("room-1", userId, "user" + std::to_string(userId), false);
    return party;
  }

  // The local keeps begin and end on one container, whatever events() returns.
  static size_t count(Recorder& recorder, const std::string& event) {
    auto events = recorder.events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
};

TEST_F(ScreenShareEndToEnd, ScreenAddedAfterJoiningReachesTheOtherAsASecondVideoTrack) {
  Party a = joinWith(std::make_shared<ScreenRecorder>(), 401);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  Party b = joinWith(std::make_shared<Recorder>(), 402);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.client->isJoinedRoom(); }));
  // The first video has to be in place before the share starts; otherwise the count of 2 awaited
  // below could not be put down to the screen track.
  ASSERT_TRUE(pump.pumpUntil([&] { return count(*b.recorder, "remote-video:401") == 1; },
                             std::chrono::seconds(15)))
      << ::testing::PrintToString(b.recorder->events());

  a.client->publishStreamingForMediaTarget("video_screen");
  EXPECT_EQ(a.client->trackForMediaTarget("video_screen")->trackId(), "ARDAMSv1");
  EXPECT_TRUE(pump.pumpUntil([&] { return count(*b.recorder, "remote-video:401") == 2; },
                             std::chrono::seconds(15)))
      << ::testing::PrintToString(b.recorder->events());
  // The renegotiation went out as a second publish.
  EXPECT_GE(server.requestsOfKind("configure").size(), 3u);
  // Taken after the second track has arrived, so only later frames count: from 40, the wait ends
  // at 51.
  const int framesBefore = b.recorder->renderer->frames;
  EXPECT_TRUE(pump.pumpUntil([&] { return b.recorder->renderer->frames > framesBefore + 10; },
                             std::chrono::seconds(15)));

  // The 0.2 s poll of b's subscriber connection hands over a level per received video stream.
  std::set<std::string> polledSsrcs;
  // The set collapses repeated polls of one stream, so two entries mean two distinct streams. It
  // is captured by reference and outlives b's client, which is reset below.
  b.client->setNetworkDownLevelHandler(
      [&](RTCClient&, const std::string& ssrc, int32_t) { polledSsrcs.insert(ssrc); });
  // Each check moves the clock on by one poll period, so the wait does not depend on real time
  // passing.
  EXPECT_TRUE(pump.pumpUntil([&] {
    pump.advance(std::chrono::milliseconds(200));
    return polledSsrcs.size() >= 2;
  }));

  // Stopping the share renegotiates again; the first video keeps flowing.
  const size_t configures = server.requestsOfKind("configure").size();
  // audio_screen was not published here; naming it as well must not keep the video share from
  // being taken down.
  a.client->stopPublishStreamingForMediaTargets({"audio_screen", "video_screen"});
  EXPECT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("configure").size() > configures; },
                             std::chrono::seconds(15)));
  EXPECT_FALSE(a.client->trackForMediaTarget("video_screen"));

  // Both clients are released and dropped before the server stops, so the count of live engine
  // objects can fall to zero. It is pumped for, not read once.
  a.client->releaseClient();
  b.client->releaseClient();
  a.client.reset();
  b.client.reset();
  server.stop();
  // The screen tracks and their sources went with the client.
  EXPECT_TRUE(pump.pumpUntil([&] { return platform::engineLiveObjects().total() == 0; }))
      << platform::engineLiveObjects().tracks << " tracks, "
      << platform::engineLiveObjects().sources << " sources";
}

}  // namespace
