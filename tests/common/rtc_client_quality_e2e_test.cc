// Audio levels, network-down levels and stalls of two clients in a room of the local room
// server, with media forwarded by its engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/webrtc/loopback_network.h"
#include "sdk/model/rtc_room_audio_level.h"
#include "tests/common/client_e2e_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Hands the renderer's first-frame and pause events to the client, as the facade does.
class RendererEvents : public RTCReceivedVideoStatsDelegate {
 public:
  explicit RendererEvents(std::weak_ptr<RTCClient> client) : client_(std::move(client)) {}
  void onFirstFrameReceived(int64_t userId) override {
    if (auto c = client_.lock()) c->isFirstFrameReceived(userId);
  }
  void onVideoPauseStart(int64_t userId) override {
    if (auto c = client_.lock()) c->isVideoReceivedPauseStart(userId);
  }
  void onVideoPauseStop(int64_t userId) override {
    if (auto c = client_.lock()) c->isVideoReceivedPauseStop(userId);
  }

 private:
  std::weak_ptr<RTCClient> client_;
};

// Keeps the latest audio levels it was told and attaches the remote views with their events.
class QualityListener : public client_test::Recorder {
 public:
  bool implementsOnAudioLevelIndication() const override { return true; }
  void onAudioLevelIndication(
      RTCClient&, const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& level : levels) {
      if (level->userID) levels_[*level->userID] = level->volumeLevel;
    }
  }
  void didReceiveRemoteVideoTrack(RTCClient& client, std::shared_ptr<RTCVideoTrack> track,
                                  const std::string& streamId,
                                  const std::optional<std::string>& desc, int64_t userId,
                                  const std::optional<std::string>& attribute) override {
    Recorder::didReceiveRemoteVideoTrack(client, nullptr, streamId, desc, userId, attribute);
    if (track) track->addRendererWithDelegate(renderer, rendererEvents, userId);
  }
  std::optional<int64_t> level(int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = levels_.find(userId);
    return it == levels_.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }

  std::shared_ptr<RendererEvents> rendererEvents;

 private:
  std::mutex mutex_;
  std::map<int64_t, int64_t> levels_;
};

class QualityEndToEnd : public client_test::ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  struct Member {
    std::shared_ptr<QualityListener> listener = std::make_shared<QualityListener>();
    std::shared_ptr<RTCClient> client;
  };

  Member enter(int64_t userId, bool microphone) {
    Member member;
    member.client =
        RTCClient::initWithDelegate(member.listener, "app", roomserver::kDevelopmentToken, false,
                                    std::make_shared<RTCSettingContext>());
    member.listener->rendererEvents = std::make_shared<RendererEvents>(member.client);
    member.client->setIsEnableMultiStream(true);
    member.client->setIsEnableMicphone(microphone);
    member.client->createPeerConnectionFactory();
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    member.client->connectToRoomWithId("room-1", userId, "user" + std::to_string(userId), false);
    return member;
  }

  // Runs the main queue with the manual clock kept in step with real time, so that the
  // client's polls and ticks run at their own pace beside the engine's real threads.
  bool pumpInRealTime(const std::function<bool()>& predicate,
                      std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto last = steady_clock::now();
    return pump.pumpUntil(
        [&] {
          const auto passed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - last);
          if (passed.count() >= 10) {
            pump.clock().advance(passed);
            last += passed;
          }
          return predicate();
        },
        timeout);
  }

  // Both members joined, each receiving the other's media.
  void enterTwo() {
    speaker = enter(801, true);
    ASSERT_TRUE(pump.pumpUntil([&] { return speaker.client->isJoinedRoom(); }));
    listener = enter(802, false);
    ASSERT_TRUE(pump.pumpUntil([&] { return listener.client->isJoinedRoom(); }));
    ASSERT_TRUE(pumpInRealTime([&] { return listener.listener->renderer->frames > 10; }))
        << ::testing::PrintToString(listener.listener->events());
  }

  void TearDown() override {
    platform::LoopbackNetwork::instance().clearLinkConditions();
    for (Member* m : {&speaker, &listener}) {
      if (m->client) m->client->releaseClient();
    }
    ClientEndToEnd::TearDown();
  }

  Member speaker;
  Member listener;
};

TEST_F(QualityEndToEnd, TheListenerIsToldTheSpeakersLevel) {
  ASSERT_NO_FATAL_FAILURE(enterTwo());
  listener.client->enableAudioVolumeIndication(true, 200);
  EXPECT_TRUE(pumpInRealTime([&] {
    auto heard = listener.listener->level(801);
    auto own = listener.listener->level(802);
    return heard && *heard > 0 && own && *own == 0;
  })) << listener.listener->level(801).value_or(-1);
}

TEST_F(QualityEndToEnd, LossMovesTheNetworkDownLevelAndStallsAndRecoveryRestoresThem) {
  ASSERT_NO_FATAL_FAILURE(enterTwo());
  auto record = listener.client->remoteSli(801);
  ASSERT_TRUE(record);
  auto downLevel = [&]() -> int32_t {
    const auto& states = listener.client->userIdNetDownStateMap();
    if (!states || !states->count(801)) return -1;
    return states->at(801)->lastNetState();
  };
  ASSERT_TRUE(pumpInRealTime([&] { return downLevel() == 0; }));

  // The level of a sample changes from poll to poll: the highest one seen counts.
  int32_t highest = 0;
  listener.client->setNetworkDownLevelHandler(
      [&](RTCClient&, const std::string&, int32_t level) { highest = std::max(highest, level); });
  // Loss makes the video stall; the delay that comes with it raises the level through the
  // round trip even when the loss freezes the video completely, which the frozen share (a
  // measure of partial freezing) does not count.
  platform::LoopbackNetwork::instance().setDefaultLinkCondition({25, 300, 0});
  EXPECT_TRUE(pumpInRealTime([&] { return highest > 0 && record->vStuckTotalMs() > 0; }))
      << "level " << highest << ", stalls " << record->vStuckTotalMs() << " ms";

  platform::LoopbackNetwork::instance().setDefaultLinkCondition({});
  const int framesBefore = listener.listener->renderer->frames;
  EXPECT_TRUE(pumpInRealTime([&] {
    return downLevel() == 0 && record->tsVidoePlayPauseStart() == 0 &&
           listener.listener->renderer->frames > framesBefore + 10;
  })) << "level "
      << downLevel();
}

}  // namespace
