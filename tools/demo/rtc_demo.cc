// Two session clients in one room on the local room server, each publishing and receiving
// the other, until interrupted (or for --seconds N). Prints what each client reports, codes by
// name with their integer, and every 2 s what each receives.
//
//   rtc_demo [--seconds N] [--log-level verbose|debug|info|warning|error]

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_client_signal_state.h"
#include "common/rtc_render_step.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"
#include "platform/webrtc/rtc_peer_connection.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_event_type.h"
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

// "<name> (<integer>)": what the demo prints for a code the client reports as an integer.
std::string named(const char* name, int64_t code) {
  return std::string(name) + " (" + std::to_string(code) + ")";
}

class Participant : public RTCClientDelegate {
 public:
  explicit Participant(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::shared_ptr<FrameCounter> view = std::make_shared<FrameCounter>();

  void didChangeSignalChannelState(RTCClient&, int64_t state) override {
    say(name_, "signalling state " + named(rtcClientSignalStateName(state), state));
  }
  void didChangeMediaChannelState(RTCClient&, int64_t state) override {
    say(name_, "media connection state " + named(rtcIceConnectionStateName(state), state));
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
  void didReceiveRemoteAudioTrack(RTCClient&, std::shared_ptr<RTCAudioTrack>, const std::string&,
                                  int64_t userId, const std::optional<std::string>&) override {
    say(name_, "remote audio of user " + std::to_string(userId));
  }
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t, bool result) override {
    say(name_, std::string(publishing ? "publish" : "unpublish") + (result ? " ok" : " failed"));
  }
  void didRemoteStreamingStates(RTCClient&, bool subscribed, const std::string& streamId,
                                const std::optional<std::string>& desc, int64_t,
                                bool result) override {
    say(name_, std::string(subscribed ? "subscribed " : "unsubscribed ") + "user " + streamId +
                   " " + desc.value_or("(no description)") + (result ? " ok" : " failed"));
  }
  void didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient&, const std::string& streamId,
                                                  int64_t) override {
    say(name_, "stream removed " + streamId);
  }
  void didError(RTCClient&, int64_t code) override {
    say(name_, "error " + std::to_string(code) + " from the server");
  }
  void didNotifyRoomEvents(RTCClient&, std::shared_ptr<RtcRoomEvents> event) override {
    if (!event) return;
    std::string line = "room event " + std::to_string(event->rtcRoomEventType) + " " +
                       rtcRoomEventTypeName(event->rtcRoomEventType);
    if (event->rtcRoomUserInfo && event->rtcRoomUserInfo->userID) {
      line += ", user " + std::to_string(*event->rtcRoomUserInfo->userID);
    }
    if (!event->byPassEventLevel.empty()) line += ", level " + event->byPassEventLevel;
    say(name_, line);
  }
  void didNotifyMessageArrivalFromSignalChannel(RTCClient&,
                                                std::shared_ptr<RtcMessageInfo> message) override {
    say(name_, "message: " + message->message.value_or(""));
  }
  void didNotifyRenderStepEvent(RTCClient&, int32_t step) override {
    say(name_, "render step " + std::to_string(step) + " " + rtcRenderStepName(step));
  }

 private:
  std::string name_;
};

std::string orDash(const StatsText& value) { return value.value_or("-"); }

// What one subscriber connection receives: a line per video stream and one for audio.
std::vector<std::string> receiveLines(const RTCStatsInfo& info, const Participant& participant) {
  std::vector<std::string> lines;
  for (const auto& [ssrc, video] : info.statsRecvVideoDic) {
    lines.push_back("video " + ssrc + ": " + std::to_string(participant.view->frames.load()) +
                    " frames rendered, " + orDash(video->pVideoRecvBitrate) + " " +
                    orDash(video->pVideoRecvWidth) + "x" + orDash(video->pVideoRecvHeight) + "@" +
                    orDash(video->pVideoRecvFps) + "fps, packets " +
                    video->pVideoRecvPacket.value_or("0") + ", lost " +
                    video->pVideoRecvPacketLost.value_or("0"));
  }
  lines.push_back("audio: " + orDash(info.pAudioRecvBitrate) + " " + orDash(info.pAudioRecvCodec) +
                  ", delay " + orDash(info.pAudioCurrentDelay) + " ms, jitter " +
                  std::to_string(info.audioJitterMs) + " ms");
  return lines;
}

// The statistics of every subscriber connection of one client, every 2 s.
void printStatistics(RTCClient& client, const Participant& participant) {
  bool any = false;
  for (const auto& [handle, record] : client.peerConnectionDict()) {
    if (handle == client.publisherHandleId()) continue;
    auto builder = client.subscriberStatsBuilder(handle);
    auto info = builder ? builder->statsInfo() : nullptr;
    if (!info) continue;
    for (const std::string& line : receiveLines(*info, participant)) say(participant.name(), line);
    any = true;
  }
  if (!any) say(participant.name(), "no receive statistics yet");
}

std::optional<platform::log::Level> logLevelNamed(const char* name) {
  using platform::log::Level;
  const std::pair<const char*, Level> levels[] = {{"verbose", Level::Verbose},
                                                  {"debug", Level::Debug},
                                                  {"info", Level::Info},
                                                  {"warning", Level::Warning},
                                                  {"error", Level::Error}};
  for (const auto& [text, level] : levels) {
    if (std::strcmp(name, text) == 0) return level;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  platform::log::Level logLevel = platform::log::Level::Warning;
  for (int i = 1; i < argc; ++i) {
    std::optional<platform::log::Level> level;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--log-level") == 0 && i + 1 < argc &&
               (level = logLevelNamed(argv[++i]))) {
      logLevel = *level;
    } else {
      std::fprintf(
          stderr, "usage: rtc_demo [--seconds N] [--log-level verbose|debug|info|warning|error]\n");
      return 2;
    }
  }
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  platform::log::setThreshold(logLevel);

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
        printStatistics(*clients[i], *participants[i]);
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
