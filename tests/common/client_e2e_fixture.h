// Session clients against the local room server over a real WebSocket: what the delegate
// reports, and a fixture that runs a room server and joins clients to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_log_info_reporter.h"
#include "platform/webrtc/synthetic_picture.h"
#include "sdk/model/rtc_message_info.h"
#include "tests/support/main_queue_pump.h"
#include "tools/roomserver/collector.h"
#include "tools/roomserver/room_server.h"

namespace client_test {

// Counts the frames a remote view receives (on the engine's frame thread), those that carry
// decoded pixels, and those whose pixels hold the sender's synthetic picture number.
class CountingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame& frame) override {
    ++frames;
    auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
    if (!pixels || !pixels->pixelBuffer()) return;
    ++decodedFrames;
    if (platform::rtc::readSyntheticPictureNumber(*pixels->pixelBuffer())) ++numberedFrames;
  }
  std::atomic<int> frames{0}, decodedFrames{0}, numberedFrames{0};
};

// Records what the client reports. Some calls arrive on the engine thread, hence the lock.
class Recorder : public RTCClientDelegate {
 public:
  std::vector<int64_t> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool has(const std::string& event) {
    auto list = events();
    return std::find(list.begin(), list.end(), event) != list.end();
  }

  void didChangeSignalChannelState(RTCClient&, int64_t state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  void didChangeMediaChannelState(RTCClient&, int64_t state) override {
    add(std::string("ice:") + rtcIceConnectionStateName(state));
  }
  void didReceiveLocalVideoTrack(RTCClient&, std::shared_ptr<RTCVideoTrack> track) override {
    add("local-video:" + track->trackId());
  }
  void didReceiveRemoteVideoTrack(RTCClient&, std::shared_ptr<RTCVideoTrack> track,
                                  const std::string&, const std::optional<std::string>&,
                                  int64_t userId, const std::optional<std::string>&) override {
    if (track) {
      track->addRenderer(renderer);
      track->addRenderer(rendererOf(userId));
    }
    add("remote-video:" + std::to_string(userId));
  }
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t, bool result) override {
    add(std::string("local-stream:") + (publishing ? "1" : "0") + (result ? "1" : "0"));
  }
  void didRemoteStreamingStates(RTCClient&, bool subscribed, const std::string& streamId,
                                const std::optional<std::string>&, int64_t, bool result) override {
    add("remote-stream:" + streamId + ":" + (subscribed ? "1" : "0") + (result ? "1" : "0"));
  }
  void didError(RTCClient&, int64_t code) override { add("error:" + std::to_string(code)); }
  void didGetStats(RTCClient&, const std::vector<RTCLegacyStatsReport>&) override { ++statsPolls; }
  void didNotifyMessageArrivalFromSignalChannel(RTCClient&,
                                                std::shared_ptr<RtcMessageInfo> message) override {
    add("signal-message:" + message->message.value_or(""));
  }
  void didNotifyRenderStepEvent(RTCClient&, int32_t step) override {
    add(std::string("step:") + rtcRenderStepName(step));
  }
  void didNotifyMessageArrival(RTCClient&, std::shared_ptr<RtcMessageInfo> message) override {
    add("dc-message:" + message->message.value_or(""));
  }

  // Frames of the remote video tracks announced for one user; `renderer` counts those of all.
  int framesFrom(int64_t userId) { return rendererOf(userId)->frames; }

  std::shared_ptr<CountingRenderer> renderer = std::make_shared<CountingRenderer>();
  std::atomic<int> statsPolls{0};

 private:
  std::shared_ptr<CountingRenderer> rendererOf(int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& counting = renderers_[userId];
    if (!counting) counting = std::make_shared<CountingRenderer>();
    return counting;
  }
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<CountingRenderer>> renderers_;
  std::vector<int64_t> states_;
  std::vector<std::string> events_;
};

// Points the reporter at a collector of the test's own for as long as it lives.
class CollectorFixture {
 public:
  CollectorFixture() {
    started = collector.start({}).has_value();
    RtcLogInfoReporter::setCollectorUrl(collector.url());
  }
  ~CollectorFixture() { RtcLogInfoReporter::setCollectorUrl(previous); }

  std::string previous = RtcLogInfoReporter::collectorUrl();
  roomserver::LogCollector collector;
  bool started = false;
};

// A room server on a free port (fixed descriptions unless media() asks for the engine) and
// session clients that join "room-1" on it, each with multistream on.
class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    roomserver::RoomServerOptions options;
    options.media = media();
    options.keepRecords = true;
    auto port = server.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override { server.stop(); }
  virtual roomserver::MediaMode media() const { return roomserver::MediaMode::FixedSdp; }

  struct Party {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<RTCClient> client;
  };

  Party join(int64_t userId, bool dataChannels = true) {
    Party party;
    auto settings = std::make_shared<RTCSettingContext>();
    party.client = RTCClient::initWithDelegate(party.recorder, "app", roomserver::kDevelopmentToken,
                                               dataChannels, settings);
    party.client->setIsEnableMultiStream(true);
    party.client->createPeerConnectionFactory();
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    party.client->connectToRoomWithId("room-1", userId, "user" + std::to_string(userId), false);
    return party;
  }

  platform::MainQueuePump pump;
  roomserver::RoomServer server;
  uint16_t port_ = 0;
};

}  // namespace client_test
