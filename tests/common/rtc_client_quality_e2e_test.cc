// Audio levels, network-down levels and stalls of two clients in a room of the local room
// server, with media forwarded by its engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/foundation/json.h"
#include "platform/webrtc/loopback_network.h"
#include "sdk/model/rtc_room_audio_level.h"
#include "tests/common/client_e2e_fixture.h"

namespace {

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
  void onNetworkQuality(RTCClient&, uint64_t userId, uint64_t tx, uint64_t rx) override {
    std::lock_guard<std::mutex> lock(mutex_);
    grades_[static_cast<int64_t>(userId)] = {tx, rx};
  }
  // The latest send and receive grades told for a user (0 the own user).
  std::optional<std::pair<uint64_t, uint64_t>> grades(int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = grades_.find(userId);
    if (it == grades_.end()) return std::nullopt;
    return it->second;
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
  std::map<int64_t, std::pair<uint64_t, uint64_t>> grades_;
};

// How a member joins: one subscriber connection for every remote user or one per user, and
// whether it has the user data channels.
struct Way {
  bool multistream = true;
  bool dataChannels = false;
  // The data-channel signalling mode: one join, then every request on the data channels.
  bool dataChannelMode = false;
};

class QualityEndToEnd : public client_test::ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  struct Member {
    std::shared_ptr<QualityListener> listener = std::make_shared<QualityListener>();
    std::shared_ptr<RTCSettingContext> settings = std::make_shared<RTCSettingContext>();
    std::shared_ptr<RTCClient> client;
  };

  Member enter(int64_t userId, bool microphone, Way way = {}) {
    Member member;
    member.client = RTCClient::initWithDelegate(
        member.listener, "app", roomserver::kDevelopmentToken, way.dataChannels, member.settings);
    member.listener->rendererEvents = std::make_shared<RendererEvents>(member.client);
    member.client->setIsEnableMultiStream(way.multistream);
    member.client->setIsEnableMicphone(microphone);
    member.client->createPeerConnectionFactory();
    if (way.dataChannelMode) {
      member.settings->setEnablePruneSignal(true);
      member.client->allocatePeerConnection(0, 1, false, userId);
    }
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    member.client->connectToRoomWithId("room-1", userId, "user" + std::to_string(userId), false);
    return member;
  }

  // Both members joined, each receiving the other's media.
  void enterTwo(Way way = {}, bool listenerMicrophone = false) {
    speaker = enter(801, true, way);
    ASSERT_TRUE(pump.pumpUntil([&] { return speaker.client->isJoinedRoom(); }));
    listener = enter(802, listenerMicrophone, way);
    ASSERT_TRUE(pump.pumpUntil([&] { return listener.client->isJoinedRoom(); }));
    ASSERT_TRUE(pump.pumpInRealTime([&] { return listener.listener->renderer->frames > 10; }))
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
  EXPECT_TRUE(pump.pumpInRealTime([&] {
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
  ASSERT_TRUE(pump.pumpInRealTime([&] { return downLevel() == 0; }));

  // The level of a sample changes from poll to poll: the highest one seen counts.
  int32_t highest = 0;
  listener.client->setNetworkDownLevelHandler(
      [&](RTCClient&, const std::string&, int32_t level) { highest = std::max(highest, level); });
  // Loss makes the video stall; the delay that comes with it raises the level through the
  // round trip even when the loss freezes the video completely, which the frozen share (a
  // measure of partial freezing) does not count.
  platform::LoopbackNetwork::instance().setDefaultLinkCondition({25, 300, 0});
  EXPECT_TRUE(pump.pumpInRealTime([&] { return highest > 0 && record->vStuckTotalMs() > 0; }))
      << "level " << highest << ", stalls " << record->vStuckTotalMs() << " ms";

  platform::LoopbackNetwork::instance().setDefaultLinkCondition({});
  const int framesBefore = listener.listener->renderer->frames;
  EXPECT_TRUE(pump.pumpInRealTime([&] {
    return downLevel() == 0 && record->tsVidoePlayPauseStart() == 0 &&
           listener.listener->renderer->frames > framesBefore + 10;
  })) << "level "
      << downLevel();
}

// ---- Network-quality grades over a lossy, delayed link ----

class NetworkQualityEndToEnd : public QualityEndToEnd {
 protected:
  // Grades on, with the communication-quality report, from the 2 s tick of each member.
  void gradeBoth() {
    for (Member* m : {&speaker, &listener}) {
      m->settings->setLogQualityMonitor(true);
      m->client->setShouldGetStats(true);
      m->client->setIsEnableNetworkQuality(true);
      m->client->setIsEnableStatsReportServer(true);
      m->client->getStats();
    }
  }
  // What both members were last told of the grades of `whose` (0 the own, else the other).
  bool both(bool own, const std::function<bool(uint64_t tx, uint64_t rx)>& wanted) {
    auto a = speaker.listener->grades(own ? 0 : 802);
    auto b = listener.listener->grades(own ? 0 : 801);
    return a && b && wanted(a->first, a->second) && wanted(b->first, b->second);
  }
  std::string gradesText() {
    auto text = [](std::optional<std::pair<uint64_t, uint64_t>> g) {
      return g ? std::to_string(g->first) + "/" + std::to_string(g->second) : std::string("-");
    };
    std::string out;
    for (auto [who, m] : {std::pair{801, &speaker}, std::pair{802, &listener}}) {
      out += std::to_string(who) + ": own " + text(m->listener->grades(0)) + ", other " +
             text(m->listener->grades(1603 - who)) + "; ";
    }
    return out;
  }
  // The highest video send loss that a member's communication-quality reports carried.
  static uint64_t highestSendLoss(const std::vector<roomserver::CollectedReport>& reports,
                                  int64_t userId) {
    uint64_t highest = 0;
    for (const auto& report : reports) {
      if (platform::jsonInt64(report.report, "userId") != userId) continue;
      const Json::Value* message = platform::jsonObject(report.report, "message");
      const Json::Value* info =
          message ? platform::jsonObject(*message, "communicationQualityInfo") : nullptr;
      const Json::Value* sender = info ? platform::jsonObject(*info, "senderQualityInfo") : nullptr;
      if (!sender) continue;
      highest =
          std::max<uint64_t>(highest, platform::jsonUInt64(*sender, "packetloss").value_or(0));
    }
    return highest;
  }

  void followTheLink(const std::vector<bool>& whose);

  client_test::CollectorFixture collectorFixture;
};

// Each member grades its network every 2 s from what really flowed: good on a clean link,
// worse while the link loses, delays and jitters packets, good again once it is clean. `whose`
// says whose grades are watched: each member's own, or those the other one broadcast.
void NetworkQualityEndToEnd::followTheLink(const std::vector<bool>& whose) {
  auto all = [&](const std::function<bool(uint64_t tx, uint64_t rx)>& wanted) {
    for (bool own : whose)
      if (!both(own, wanted)) return false;
    return true;
  };
  gradeBoth();
  EXPECT_TRUE(pump.pumpInRealTime([&] {
    return all([](auto tx, auto rx) { return tx == 1 && rx == 1; });
  })) << gradesText();

  platform::LoopbackNetwork::instance().setDefaultLinkCondition({30, 150, 40});
  uint64_t worstRx = 0;
  EXPECT_TRUE(pump.pumpInRealTime(
      [&] {
        return all([&](auto tx, auto rx) {
          worstRx = std::max<uint64_t>(worstRx, rx);
          return tx >= 3 && rx >= 2;
        });
      },
      std::chrono::seconds(30)))
      << gradesText();

  platform::LoopbackNetwork::instance().setDefaultLinkCondition({});
  // The received loss counts over the whole session, so it falls more slowly than it rose.
  EXPECT_TRUE(pump.pumpInRealTime(
      [&] { return all([&](auto tx, auto rx) { return tx == 1 && rx < worstRx; }); },
      std::chrono::seconds(40)))
      << gradesText();

  auto& collector = collectorFixture.collector;
  EXPECT_TRUE(collector.waitFor([&](const std::vector<roomserver::CollectedReport>& reports) {
    return highestSendLoss(reports, 801) > 0 && highestSendLoss(reports, 802) > 0;
  })) << collector.reports().size()
      << " reports";
}

// The communication-quality reports of both reach the collector. The grades that each member
// broadcasts on its data channel reach the other as a room message that the server sends under
// the sender's id: each member also sees the other's grades, though one subscriber connection
// serves every remote user.
TEST_F(NetworkQualityEndToEnd, GradesFollowTheLinkInTheDefaultMode) {
  ASSERT_TRUE(collectorFixture.started);
  ASSERT_NO_FATAL_FAILURE(enterTwo({.multistream = true, .dataChannels = true}, true));
  followTheLink({true, false});
}

// In the data-channel mode the grades go to the room as the sender's broadcast user state, which
// the server passes on under the sender's own id: each member also sees the other's grades.
TEST_F(NetworkQualityEndToEnd, GradesFollowTheLinkInTheDataChannelMode) {
  ASSERT_TRUE(collectorFixture.started);
  ASSERT_NO_FATAL_FAILURE(enterTwo({.dataChannelMode = true}, true));
  followTheLink({true, false});
}

}  // namespace
