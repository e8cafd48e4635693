// What a facade reports to its application, and small stand-ins for the engine objects the
// facade binds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/quelo_rtc_room_api.h"
#include "tests/support/main_queue_pump.h"

namespace facade_test {

// Records every delegate call as a short text; calls arrive on several threads.
class RecordingDelegate : public QueloRtcRoomDelegate {
 public:
  void onRoomEventUpdate(std::shared_ptr<RtcRoomEvents> event) override {
    add("event:" + std::to_string(event->rtcRoomEventType));
  }
  void onPeerConnectStateUpdateWithType(int64_t type, int32_t stats) override {
    add("state:" + std::to_string(type) + ":" + std::to_string(stats));
  }
  void onStreamInfoUpdate(std::shared_ptr<RtcStreamInfo> info) override {
    {
      // The inner scope releases the mutex before add() locks it again, since locking it twice on
      // one thread would hang. The info is stored before the text, so a test that has seen the
      // "stream:" entry also finds its info in streams().
      std::lock_guard lock(mutex_);
      streams_.push_back(info);
    }
    add("stream:" + std::to_string(info->userId) + ":" + std::to_string(info->streamState));
  }
  void onErrorInfoUpdate(int64_t code) override { add("error:" + std::to_string(code)); }
  void onEngineStatisticsInfo(const std::vector<RTCLegacyStatsReport>& reports) override {
    add("stats:" + std::to_string(reports.size()));
  }
  void onNetworkQuality(uint64_t userId, uint64_t tx, uint64_t rx) override {
    add("quality:" + std::to_string(userId) + ":" + std::to_string(tx) + ":" + std::to_string(rx));
  }
  void onAudioVolumeIndication(
      const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) override {
    // Only the number of levels is kept. A test that needs the values overrides this method, as a
    // derived delegate may.
    add("levels:" + std::to_string(levels.size()));
  }
  void onTextMessageArrival(std::shared_ptr<RtcMessageInfo> message) override {
    // A message without text is recorded like an empty one, as "dc-message:" with nothing after
    // the colon.
    add("dc-message:" + message->message.value_or(""));
  }
  void onTextMessageArrival2(std::shared_ptr<RtcMessageInfo> message) override {
    add("signal-message:" + message->message.value_or(""));
  }
  void onTextMessageAttribute(int64_t userId,
                              const std::optional<std::string>& attribute) override {
    // Here a missing attribute stays distinct from an empty one: user 7 gives "attribute:7:(null)"
    // for the first and "attribute:7:" for the second.
    add("attribute:" + std::to_string(userId) + ":" + attribute.value_or("(null)"));
  }

  void onShareScreenStartComplete(int32_t result) override {
    add("share-start:" + std::to_string(result));
  }
  void onShareScreenStopped(int32_t code) override { add("share-stopped:" + std::to_string(code)); }

  // Returns a copy, so has() and count() search without holding the lock and do not see calls that
  // arrive in the meantime.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool has(const std::string& call) const {
    auto list = calls();
    return std::find(list.begin(), list.end(), call) != list.end();
  }
  size_t count(const std::string& call) const {
    auto list = calls();
    return static_cast<size_t>(std::count(list.begin(), list.end(), call));
  }
  std::vector<std::shared_ptr<RtcStreamInfo>> streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  void clear() {
    // One lock covers both lists, so no reader finds one cleared and the other still full.
    std::lock_guard lock(mutex_);
    calls_.clear();
    streams_.clear();
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<RtcStreamInfo>> streams_;
};

// Counts the frames it is given.
class CountingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override { ++frames; }
  // Atomic so that a test can read the count while frames are delivered on another thread.
  std::atomic<int> frames{0};
};

// A remote video track that only keeps its renderers.
class FakeVideoTrack : public RTCVideoTrack {
 public:
  std::string kind() const override { return kRTCMediaStreamTrackKindVideo; }
  std::string trackId() const override { return "remote-video"; }
  bool isEnabled() const override { return true; }
  void setIsEnabled(bool) override {}
  RTCMediaStreamTrackState readyState() const override { return RTCMediaStreamTrackState::Live; }
  std::shared_ptr<RTCVideoSource> source() const override { return nullptr; }
  void addRenderer(std::shared_ptr<RTCVideoRenderer> renderer) override {
    std::lock_guard lock(mutex_);
    // The set holds a renderer once however often it is added, so a single removal is enough and
    // rendererCount() counts distinct renderers.
    renderers_.insert(std::move(renderer));
  }
  void removeRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer) override {
    std::lock_guard lock(mutex_);
    renderers_.erase(renderer);
  }
  void addRendererWithDelegate(std::shared_ptr<RTCVideoRenderer> renderer,
                               std::weak_ptr<RTCReceivedVideoStatsDelegate> statsDelegate,
                               int64_t) override {
    {
      // The lock ends before addRenderer, which takes the same mutex. A later call replaces the
      // delegate even when it adds a different renderer, and removing a renderer leaves the
      // delegate in place.
      std::lock_guard lock(mutex_);
      statsDelegate_ = std::move(statsDelegate);
    }
    addRenderer(std::move(renderer));
  }
  // The statistics delegate of the last renderer added with one.
  std::shared_ptr<RTCReceivedVideoStatsDelegate> statsDelegate() const {
    std::lock_guard lock(mutex_);
    // The track holds the delegate weakly and does not keep it alive, so this gives null once its
    // owner has let go, as well as when none was ever set.
    return statsDelegate_.lock();
  }
  bool has(const std::shared_ptr<RTCVideoRenderer>& renderer) const {
    std::lock_guard lock(mutex_);
    return renderers_.contains(renderer);
  }
  size_t rendererCount() const {
    std::lock_guard lock(mutex_);
    return renderers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<RTCVideoRenderer>> renderers_;
  std::weak_ptr<RTCReceivedVideoStatsDelegate> statsDelegate_;
};

// A remote view drawing into a counting renderer.
inline std::shared_ptr<RTCRemoteVideoView> makeView() {
  return std::make_shared<RTCRemoteVideoView>(std::make_shared<CountingRenderer>());
}

// A facade on the test's main queue. Its log-ins go to a closed local port unless a test
// points them at a room server, so a session exists without anything answering it.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { facade = QueloRtcRoomApi::initSDKWithAppID("app", "token", delegate); }
  void TearDown() override {
    // Logging out may queue work, so the queue is run here while the facade and its delegate still
    // exist.
    facade->logoutRtcRoom();
    pump.pumpPending();
  }
  // Logs in against nothing: the session is made and its reports can be injected.
  void loginNowhere(int64_t userId = 7) {
    // The address is set through a static call, not on this facade, and has to be in place before
    // the log-in. A test that uses a room server sets its own address instead.
    QueloRtcRoomApi::setSignalServerUrlWithSSL("127.0.0.1", "9", false);
    ASSERT_TRUE(facade->loginRtcRoomWithRoomName("room", userId, "me"));
    // The client has to exist as soon as the log-in call returns, without the queue being pumped,
    // so tests can inject reports right away.
    ASSERT_NE(facade->rtcClient(), nullptr);
  }
  void multiPerson() {
    auto s = std::make_shared<RtcParameterSettings>();
    s->isMultiPlayerModel = true;
    // The type names the one setting this call is about. The other fields of the new settings
    // object keep their defaults.
    facade->setParamSettings(s, RtcParameterTypeIsMultiPlayerModel);
  }

  // Declared first, so the main queue exists before SetUp makes the facade and is destroyed after
  // the facade and delegate members.
  platform::MainQueuePump pump;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<QueloRtcRoomApi> facade;
};

}  // namespace facade_test
