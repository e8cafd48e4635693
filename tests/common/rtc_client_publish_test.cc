// The publisher's path of the session client when the engine or the server refuses a step, the
// publisher's bandwidth limits, the local volume and the local tracks' switches, and the timers
// the client lets go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_client.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_room_user_info.h"
#include "tests/common/recording_signal_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"

namespace {

constexpr int64_t kUserId = 7;
constexpr int64_t kPublisherHandle = 500;

// Keeps the own user's record, so that the stream state and attribute a publish result writes
// can be read back.
class PublishChannel : public RecordingSignalChannel {
 public:
  using RecordingSignalChannel::setUserStreamState;
  std::shared_ptr<RtcRoomUserInfo> ownUser = std::make_shared<RtcRoomUserInfo>();

  int64_t getSdpSemantics() override { return 1; }
  std::shared_ptr<RtcRoomUserInfo> setUserStreamState(bool state,
                                                      std::optional<int64_t> userId) override {
    record("setUserStreamState:" + std::to_string(userId.value_or(0)) + ":" + (state ? "1" : "0"));
    ownUser->streaming = state;
    return ownUser;
  }
};

class PublishDelegate : public RTCClientDelegate {
 public:
  std::vector<std::string> localStates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return localStates_;
  }
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t userId, bool result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    localStates_.push_back(std::string(publishing ? "publish" : "unpublish") + ":" +
                           std::to_string(userId) + ":" + (result ? "ok" : "failed"));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> localStates_;
};

// Completions of the publisher's offer arrive on the engine's thread.
class CompletionLog {
 public:
  std::function<void(std::optional<RTCError>)> callback() {
    return [this](std::optional<RTCError> error) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(error ? "error:" + error->message : "ok");
    };
  }
  std::vector<std::string> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> results_;
};

class PublishFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings->setIsAutoPublish(false);
    client = RTCClient::initWithDelegate(delegate, "app", "token", false, settings);
    client->setSignalChannelFactory([this](bool) {
      channel = std::make_shared<PublishChannel>();
      return channel;
    });
    client->createPeerConnectionFactory();
    client->connectToRoomWithId("r", kUserId, "n", false);
  }
  void TearDown() override {
    client->releaseClient();
    pump.pumpPending();
  }

  size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(channel->calls.begin(), channel->calls.end(), call));
  }
  bool offerSent() {
    return pump.pumpUntil([&] { return count("publisherCreateOffer") > 0; });
  }
  bool localStatesReach(size_t size) {
    return pump.pumpUntil([&] { return delegate->localStates().size() >= size; });
  }
  void joinAndPublish() {
    client->onPublisherJoined(kPublisherHandle);
    client->publishStreaming();
  }

  // An answer that a plain peer of the same engine writes for the publisher's offer.
  Json::Value answerFromPeer() {
    auto offer = client->publisherPeerConnection()->localDescription();
    auto peer = client->factory()->peerConnectionWithConfiguration(
        RTCConfiguration(), RTCMediaConstraints(), std::weak_ptr<RTCPeerConnectionDelegate>());
    std::mutex mutex;
    std::shared_ptr<RTCSessionDescription> answer;
    bool done = false;
    peer->setRemoteDescription(offer, [&](std::optional<RTCError> error) {
      EXPECT_FALSE(error);
      peer->answerForConstraints(
          RTCMediaConstraints(),
          [&](std::shared_ptr<RTCSessionDescription> sdp, std::optional<RTCError>) {
            std::lock_guard<std::mutex> lock(mutex);
            answer = std::move(sdp);
            done = true;
          });
    });
    EXPECT_TRUE(pump.pumpUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return done;
    }));
    peer->close();
    Json::Value jsep;
    jsep["type"] = "answer";
    jsep["sdp"] = answer ? answer->sdp() : "";
    return jsep;
  }

  // The send bandwidth the publisher's engine currently allows itself.
  std::optional<int64_t> availableSendBandwidth() {
    std::mutex mutex;
    std::optional<std::vector<RTCLegacyStatsReport>> reports;
    client->publisherPeerConnection()->statsForTrack(nullptr, RTCStatsOutputLevel::Debug,
                                                     [&](std::vector<RTCLegacyStatsReport> result) {
                                                       std::lock_guard<std::mutex> lock(mutex);
                                                       reports = std::move(result);
                                                     });
    EXPECT_TRUE(pump.pumpUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return reports.has_value();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& report : reports.value_or(std::vector<RTCLegacyStatsReport>{})) {
      if (report.type() != "VideoBwe") continue;
      auto value = report.values().find("googAvailableSendBandwidth");
      if (value != report.values().end()) return std::stoll(value->second);
    }
    return std::nullopt;
  }

  platform::MainQueuePump pump;
  std::shared_ptr<PublishDelegate> delegate = std::make_shared<PublishDelegate>();
  std::shared_ptr<RTCSettingContext> settings = std::make_shared<RTCSettingContext>();
  std::shared_ptr<RTCClient> client;
  std::shared_ptr<PublishChannel> channel;
  platform::test::LogCapture log{platform::test::LogCapture::KeepThreshold{}};
};

// Without settings the client publishes what a fresh settings object names: audio and video,
// as soon as the room is joined.
TEST_F(PublishFixture, AClientWithoutSettingsPublishesAudioAndVideoOnJoining) {
  std::shared_ptr<PublishChannel> otherChannel;
  auto other = RTCClient::initWithDelegate(delegate, "app", "token", false, nullptr);
  other->setSignalChannelFactory([&](bool) {
    otherChannel = std::make_shared<PublishChannel>();
    return otherChannel;
  });
  other->createPeerConnectionFactory();
  other->connectToRoomWithId("r", kUserId, "n", false);
  ASSERT_TRUE(otherChannel);
  other->onPublisherJoined(kPublisherHandle);
  EXPECT_TRUE(pump.pumpUntil([&] {
    return std::count(otherChannel->calls.begin(), otherChannel->calls.end(),
                      "publisherCreateOffer") > 0;
  }));
  ASSERT_TRUE(other->publisherPeerConnection());
  std::vector<std::string> sent;
  for (const auto& sender : other->publisherPeerConnection()->senders()) {
    if (auto track = sender->track()) sent.push_back(track->kind());
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"audio", "video"}));
  other->releaseClient();
  pump.pumpPending();
}

// The engine refuses the offer or the offer as local description: the publish fails once, with
// the step named in the own user's record, and nothing goes to the server.
TEST_F(PublishFixture, RefusedOfferOrLocalDescriptionFailsThePublishOnce) {
  struct Case {
    RTCPeerConnectionOperation operation;
    const char* attribute;
    const char* log;
  };
  const Case cases[] = {
      {RTCPeerConnectionOperation::Offer, "err:offerForConstraints",
       "[RTC] Failed to offer for constraints refused by the engine"},
      {RTCPeerConnectionOperation::LocalDescription, "err:setLocalDescription",
       "[RTC] Failed to set local description refused by the engine"},
  };
  client->onPublisherJoined(kPublisherHandle);
  size_t states = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    client->factory()->failNextForTesting(c.operation, "refused by the engine");
    client->publishStreaming();
    ASSERT_TRUE(localStatesReach(++states));
    EXPECT_EQ(delegate->localStates().back(), "publish:7:failed");
    EXPECT_EQ(channel->ownUser->attribute, c.attribute);
    EXPECT_FALSE(channel->ownUser->streaming);
    EXPECT_TRUE(log.contains(c.log));
    EXPECT_EQ(count("publisherCreateOffer"), 0u);

    // Asked again directly, the completion hears of the failure once and of no success.
    CompletionLog completions;
    client->factory()->failNextForTesting(c.operation, "refused again");
    client->createPublisherOfferWithCompletion(completions.callback());
    ASSERT_TRUE(localStatesReach(++states));
    ASSERT_TRUE(pump.pumpUntil([&] { return !completions.results().empty(); }));
    pump.pumpPending();
    EXPECT_EQ(completions.results(), std::vector<std::string>{"error:refused again"});
  }

  // The connection stays usable: the next offer succeeds, once, and goes to the server.
  CompletionLog completions;
  client->createPublisherOfferWithCompletion(completions.callback());
  ASSERT_TRUE(offerSent());
  ASSERT_TRUE(pump.pumpUntil([&] { return !completions.results().empty(); }));
  EXPECT_EQ(completions.results(), std::vector<std::string>{"ok"});

  // The release closes the connection that the failed publishes made.
  auto publisher = client->publisherPeerConnection();
  client->releaseClient();
  EXPECT_EQ(publisher->connectionState(), RTCPeerConnectionState::Closed);
}

TEST_F(PublishFixture, OfferWithoutAPublisherConnectionFails) {
  CompletionLog completions;
  client->createPublisherOfferWithCompletion(completions.callback());
  EXPECT_EQ(completions.results(), std::vector<std::string>{"error:no publisher connection"});
  EXPECT_EQ(delegate->localStates(), std::vector<std::string>{"publish:7:failed"});
  EXPECT_EQ(channel->ownUser->attribute, "err:offerForConstraints");
}

// The server's answer for the publisher: only one the engine applies makes the publish succeed.
TEST_F(PublishFixture, PublisherAnswerDecidesThePublishResult) {
  joinAndPublish();
  ASSERT_TRUE(offerSent());
  const Json::Value answer = answerFromPeer();
  struct Case {
    const char* name;
    Json::Value jsep;
    std::optional<RTCPeerConnectionOperation> engineFailure;
    const char* state;
    const char* attribute;
  };
  Json::Value noSdp;
  noSdp["type"] = "answer";
  Json::Value unreadable = answer;
  unreadable["sdp"] = "v=0\r\nthis is no description\r\n";
  const Case cases[] = {
      {"answer without sdp", noSdp, std::nullopt, "publish:7:failed", "err:setRemoteDescription"},
      {"unreadable answer", unreadable, std::nullopt, "publish:7:failed",
       "err:setRemoteDescription"},
      {"answer the engine refuses", answer, RTCPeerConnectionOperation::RemoteDescription,
       "publish:7:failed", "err:setRemoteDescription"},
      {"answer that applies", answer, std::nullopt, "publish:7:ok", ""},
  };
  size_t states = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.engineFailure) client->factory()->failNextForTesting(*c.engineFailure, "refused");
    client->onPublisherRemoteJsep(kPublisherHandle, c.jsep);
    ASSERT_TRUE(localStatesReach(++states));
    EXPECT_EQ(delegate->localStates().back(), c.state);
    EXPECT_EQ(channel->ownUser->attribute, c.attribute);
    EXPECT_EQ(channel->ownUser->streaming, std::string(c.state) == "publish:7:ok");
  }
  EXPECT_TRUE(log.contains("[RTC] set remote description error"));
  EXPECT_EQ(client->publisherPeerConnection()->signalingState(), RTCSignalingState::Stable);
}

// The connection's bandwidth limits come from the settings when both are given; the engine's
// estimate then starts at the maximum and never leaves the range. Without them it starts at its
// own default (300 kbps) and only grows while nothing is lost.
TEST_F(PublishFixture, PublisherBandwidthLimitsFromTheSettings) {
  constexpr int64_t kEngineDefaultStart = 300000;
  struct Case {
    const char* name;
    int32_t minKbps;
    int32_t maxKbps;
    std::optional<int64_t> allowedBps;  // none: the engine's own estimate
    bool refusedLog;
  };
  const Case cases[] = {
      {"both limits", 50, 100, 100000, false},
      {"no minimum", -1, 100, std::nullopt, false},
      {"no maximum", 50, -1, std::nullopt, false},
      {"beyond what bits per second hold", 3000000, 3000000, std::numeric_limits<int>::max(),
       false},
      {"minimum above maximum", 200, 100, std::nullopt, true},  // last: its log line stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->setVideoMinBitrate(c.minKbps);
    settings->setVideoMaxBitrate(c.maxKbps);
    client->stopPublishStreaming(true);
    joinAndPublish();
    ASSERT_TRUE(offerSent());
    channel->calls.clear();
    client->onPublisherRemoteJsep(kPublisherHandle, answerFromPeer());
    ASSERT_TRUE(pump.pumpUntil([&] { return channel->ownUser->streaming; }));
    const std::optional<int64_t> allowed = availableSendBandwidth();
    ASSERT_TRUE(allowed);
    if (c.allowedBps) {
      EXPECT_EQ(*allowed, *c.allowedBps);
    } else {
      EXPECT_GE(*allowed, kEngineDefaultStart);
    }
    EXPECT_EQ(log.contains("[RTC] publisher bandwidth limits refused: min 200 kbps, max 100 kbps"),
              c.refusedLog);
    channel->ownUser->streaming = false;
  }
}

// Volumes are clamped to 0 ... 4; values that are not finite leave the volume as it was.
TEST_F(PublishFixture, LocalCaptureVolumeIsClampedAndNonFiniteValuesAreRefused) {
  client->createLocalMediaTracks();
  auto audio = std::dynamic_pointer_cast<RTCAudioTrack>(client->trackForMediaTarget("audio"));
  ASSERT_TRUE(audio && audio->source());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, double> cases[] = {
      {2.5f, 2.5}, {10.f, 4.0}, {-1.f, 0.0}, {nan, 0.0}, {0.5f, 0.5},
      {inf, 0.5},  {-inf, 0.5}, {4.f, 4.0},  {0.f, 0.0},
  };
  for (const auto& [volume, expected] : cases) {
    client->setLocalAudioCaptureVolume(volume);
    EXPECT_EQ(audio->source()->volume(), expected) << volume;
  }
  client->setLocalAudioExternalCaptureVolume(3.f);
  EXPECT_EQ(audio->source()->volume(), 3.0);

  // The remote tracks follow the same rule, one user or all of them.
  auto remote = client->factory()->audioTrackWithSource(
      client->factory()->audioSourceWithConstraints(RTCMediaConstraints()), "remote");
  client->audioTrackList()[9] = remote;
  client->setRemoteAudioPlayVolume(8.f, 9);
  EXPECT_EQ(remote->source()->volume(), 4.0);
  client->setRemoteAudioPlayVolume(nan);
  EXPECT_EQ(remote->source()->volume(), 4.0);
  client->setRemoteAudioPlayVolume(-2.f);
  EXPECT_EQ(remote->source()->volume(), 0.0);
}

TEST_F(PublishFixture, EnablingMediaStreamingSwitchesOnlyTheTargetsTrack) {
  EXPECT_FALSE(client->isMediaStreamingEnabledOfTarget("audio"));  // no track yet
  client->enableMediaStreaming(true, "audio");
  EXPECT_FALSE(client->isMediaStreamingEnabledOfTarget("audio"));

  client->setIsEnableCamera(false);
  client->createLocalMediaTracks();
  EXPECT_FALSE(client->isMediaStreamingEnabledOfTarget("video"));  // camera off at the start
  EXPECT_TRUE(client->isMediaStreamingEnabledOfTarget("audio"));
  client->enableMediaStreaming(false, "audio");
  client->enableMediaStreaming(true, "video");
  EXPECT_FALSE(client->trackForMediaTarget("audio")->isEnabled());
  EXPECT_TRUE(client->trackForMediaTarget("video")->isEnabled());
  client->enableMediaStreaming(true, "video_screen");  // no such track: nothing happens
  EXPECT_FALSE(client->isMediaStreamingEnabledOfTarget("video_screen"));
  EXPECT_FALSE(client->isMediaStreamingEnabledOfTarget("elsewhere"));
}

// Every timer the client made stops when the client is released or goes away, even while
// someone else still holds it.
TEST_F(PublishFixture, ReleaseAndDestructionInvalidateEveryTimer) {
  client->setIsEnableMultiStream(true);
  auto stream = std::make_shared<MidInfo>();
  stream->mid = "0";
  stream->feedId = 77;
  Json::Value offer;
  offer["type"] = "offer";
  offer["sdp"] =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:0\r\n";
  auto makeTimers = [&](RTCClient& c) {
    c.onPublisherJoined(kPublisherHandle);
    c.subscriberHandleRemoteJsep(int64_t{900}, offer, {stream});
    EXPECT_TRUE(pump.pumpUntil([&] { return c.statsTimerQIRecvDict()->size() >= 2; }));
    c.audioLevelTimer()[kPublisherHandle] = RTCTimerProxy::initWithInterval(1.0, true, [] {});
    std::vector<std::shared_ptr<RTCTimerProxy>> timers = {c.deviceInfoTimer(), c.e2eDelayTimer(),
                                                          c.audioLevelTimer()[kPublisherHandle]};
    for (const auto& [key, timer] : *c.statsTimerQIRecvDict()) timers.push_back(timer);
    for (const auto& timer : timers) EXPECT_TRUE(timer && timer->isValid());
    return timers;
  };

  auto timers = makeTimers(*client);
  client->releaseClient();
  for (const auto& timer : timers) EXPECT_FALSE(timer->isValid());

  auto other = RTCClient::initWithDelegate(delegate, "app", "token", false, settings);
  other->setIsEnableMultiStream(true);
  other->setSignalChannelFactory([](bool) { return std::make_shared<PublishChannel>(); });
  other->createPeerConnectionFactory();
  other->connectToRoomWithId("r", kUserId, "n", false);
  timers = makeTimers(*other);
  // A new factory drops the audio-level timers of the connections it replaces.
  auto audioLevel = other->audioLevelTimer()[kPublisherHandle];
  other->createPeerConnectionFactory();
  EXPECT_FALSE(audioLevel->isValid());
  other.reset();
  pump.pumpPending();
  for (const auto& timer : timers) EXPECT_FALSE(timer->isValid());
}

}  // namespace
