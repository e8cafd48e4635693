// Two session clients in one room on the local room server, each publishing and receiving
// the other, until interrupted (or for --seconds N).
//
//   rtc_demo [--seconds N]

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_client.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_events.h"
#include "tools/roomserver/room_server.h"

namespace {

std::atomic<bool> interrupted{false};
std::mutex printMutex;

void say(const std::string& who, const std::string& text) {
  std::lock_guard<std::mutex> lock(printMutex);
  std::printf("[%s] %s\n", who.c_str(), text.c_str());
  std::fflush(stdout);
}

class FrameCounter : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override { ++frames; }
  std::atomic<long> frames{0};
};

class Participant : public RTCClientDelegate {
 public:
  explicit Participant(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::shared_ptr<FrameCounter> view = std::make_shared<FrameCounter>();

  void didChangeSignalChannelState(RTCClient&, int64_t state) override {
    say(name_, "signalling state " + std::to_string(state));
  }
  void didChangeMediaChannelState(RTCClient&, int64_t state) override {
    say(name_, "media connection state " + std::to_string(state));
  }
  void didReceiveLocalVideoTrack(RTCClient&, std::shared_ptr<RTCVideoTrack> track) override {
    say(name_, "local video track " + track->trackId());
  }
  void didReceiveRemoteVideoTrack(RTCClient&, std::shared_ptr<RTCVideoTrack> track,
                                  const std::string&, const std::optional<std::string>&,
                                  int64_t userId, const std::optional<std::string>&) override {
    if (track) track->addRenderer(view);
    say(name_, "remote video of user " + std::to_string(userId));
  }
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t, bool result) override {
    say(name_, std::string(publishing ? "publish" : "unpublish") + (result ? " ok" : " failed"));
  }
  void didRemoteStreamingStates(RTCClient&, bool subscribed, const std::string& streamId,
                                const std::optional<std::string>& desc, int64_t,
                                bool result) override {
    say(name_, std::string(subscribed ? "subscribed " : "unsubscribed ") + streamId + " (" +
                   desc.value_or("-") + ")" + (result ? " ok" : " failed"));
  }
  void didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient&, const std::string& streamId,
                                                  int64_t) override {
    say(name_, "stream removed " + streamId);
  }
  void didError(RTCClient&, int64_t code) override { say(name_, "error " + std::to_string(code)); }
  void didNotifyRoomEvents(RTCClient&, std::shared_ptr<RtcRoomEvents>) override {
    say(name_, "room event");
  }
  void didNotifyMessageArrivalFromSignalChannel(RTCClient&,
                                                std::shared_ptr<RtcMessageInfo> message) override {
    say(name_, "message: " + message->message.value_or(""));
  }
  void didNotifyRenderStepEvent(RTCClient&, int32_t step) override {
    static const char* names[] = {"init", "opened", "userjoined", "subscribe",
                                  "rsdp", "lsdp",   "webrtcup",   "render"};
    if (step >= 0 && step < 8) say(name_, std::string("step ") + names[step]);
  }

 private:
  std::string name_;
};

// One line of statistics per client: what its subscriber connections receive.
std::string statsLine(RTCClient& client, const Participant& participant) {
  std::string line = "frames " + std::to_string(participant.view->frames.load());
  for (const auto& [handle, record] : client.peerConnectionDict()) {
    if (handle == client.publisherHandleId()) continue;
    auto builder = client.subscriberStatsBuilder(handle);
    auto info = builder ? builder->statsInfo() : nullptr;
    if (!info) continue;
    for (const auto& [ssrc, video] : info->statsRecvVideoDic) {
      line += " | video " + ssrc + ": " + video->pVideoRecvBitrate.value_or("-") + " " +
              video->pVideoRecvWidth.value_or("?") + "x" + video->pVideoRecvHeight.value_or("?") +
              "@" + video->pVideoRecvFps.value_or("?") + "fps packets " +
              video->pVideoRecvPacket.value_or("0") + " lost " +
              video->pVideoRecvPacketLost.value_or("0");
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: rtc_demo [--seconds N]\n");
      return 2;
    }
  }
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  platform::log::setThreshold(platform::log::Level::Warning);

  roomserver::RoomServer server;
  roomserver::RoomServerOptions options;
  options.media = roomserver::MediaMode::Engine;
  options.keepRecords = false;
  auto port = server.start(options);
  if (!port) {
    std::fprintf(stderr, "the room server did not start\n");
    return 1;
  }
  say("server", "room server on " + server.url());

  auto main = platform::DispatchQueue::main();
  std::vector<std::shared_ptr<Participant>> participants = {std::make_shared<Participant>("alice"),
                                                            std::make_shared<Participant>("bob")};
  std::vector<std::shared_ptr<RTCClient>> clients;
  main->sync([&] {
    int64_t userId = 1001;
    for (auto& participant : participants) {
      auto client = RTCClient::initWithDelegate(participant, "demo", roomserver::kDevelopmentToken,
                                                true, std::make_shared<RTCSettingContext>());
      client->setIsEnableMultiStream(true);
      client->createPeerConnectionFactory();
      RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(*port), false);
      client->connectToRoomWithId("demo-room", userId++, participant->name(), false);
      clients.push_back(client);
    }
  });

  std::shared_ptr<RTCTimerProxy> timer;
  main->sync([&] {
    timer = RTCTimerProxy::initWithInterval(2.0, true, [&] {
      for (size_t i = 0; i < clients.size(); ++i) {
        say(participants[i]->name(), statsLine(*clients[i], *participants[i]));
      }
    });
  });

  const auto start = std::chrono::steady_clock::now();
  while (!interrupted) {
    if (seconds > 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  say("demo", "leaving");
  main->sync([&] {
    timer->invalidate();
    for (auto& client : clients) client->releaseClient();
  });
  // Let "leave" and "destroy" go out before the server stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  main->sync([&] { clients.clear(); });
  server.stop();
  say("demo", "done");
  return 0;
}
