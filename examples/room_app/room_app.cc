// Joins a room through the facade, says hello to whoever is there, and leaves once it has seen
// another user's video and heard from them.  Usage: room_app HOST PORT USER_ID TOKEN
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "sdk/quelo_rtc_room_api.h"

class App : public QueloRtcRoomDelegate {
 public:
  void onRoomEventUpdate(std::shared_ptr<RtcRoomEvents>) override {}
  void onPeerConnectStateUpdateWithType(int64_t, int32_t) override {}
  void onErrorInfoUpdate(int64_t code) override { std::printf("error %lld\n", (long long)code); }
  void onEngineStatisticsInfo(const std::vector<RTCLegacyStatsReport>&) override {}
  void onStreamInfoUpdate(std::shared_ptr<RtcStreamInfo> info) override {
    if (info->streamState != RtcStreamStateRemoteVideoTrackAdded) return;
    std::printf("video of user %lld\n", (long long)info->userId);
    sawVideo = true;
  }
  void onTextMessageArrival2(std::shared_ptr<RtcMessageInfo> message) override {
    if (heard.exchange(true)) return;
    std::printf("message: %s\n", message->message.value_or("").c_str());
  }
  std::atomic<bool> sawVideo{false}, heard{false};
};

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int64_t userId = std::stoll(argv[3]);
  auto app = std::make_shared<App>();
  auto room = QueloRtcRoomApi::initSDKWithAppID("app", argv[4], app);
  auto settings = std::make_shared<RtcParameterSettings>();
  settings->hasAudio = settings->hasVideo = settings->hasRemoteAudio = true;
  settings->hasRemoteVideo = settings->isAutoPublish = settings->isAutoSubscribe = true;
  for (int64_t type : {RtcParameterTypeHasAudio, RtcParameterTypeHasVideo,
                       RtcParameterTypeHasRemoteAudio, RtcParameterTypeHasRemoteVideo,
                       RtcParameterTypeIsAutoPublish, RtcParameterTypeIsAutoSubscribe}) {
    room->setParamSettings(settings, type);
  }
  QueloRtcRoomApi::setSignalServerUrlWithSSL(argv[1], argv[2], false);
  if (!room->loginRtcRoomWithRoomName("hello", userId, "user " + std::string(argv[3]))) return 1;
  // Greets until both happened, then a little longer so that the other side hears it too.
  int extra = 10;
  for (int i = 0; i < 300 && extra > 0; ++i) {
    room->sendMessage2("hello from " + std::string(argv[3]));
    if (app->sawVideo && app->heard) --extra;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  room->logoutRtcRoom();
  return app->sawVideo && app->heard ? 0 : 1;
}
