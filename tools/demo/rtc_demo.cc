// Two applications in one room on the local room server, each driving its own facade and
// publishing and receiving the other, until interrupted (or for --seconds N). Prints what each
// client reports, codes by name with their integer, and every 2 s what each receives. With --join
// it is one such client of a room server in another process, its media on UDP.
//
//   rtc_demo [--seconds N] [--log-level verbose|debug|info|warning|error]
//            [--key-exchange dtls|sdes|none] [--data-channel]
//            [--join ws://HOST:PORT/janus [--name NAME] [--user-id N] [--room NAME]
//             [--collector http://HOST:PORT]]
//            [--route-table FILE]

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
#include <string_view>
#include <thread>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_log_info_reporter.h"
#include "common/rtc_render_step.h"
#include "native/lastmile_probe.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/rtc_key_exchange.h"
#include "platform/log/log.h"
#include "platform/webrtc/packet_network.h"
#include "platform/webrtc/rtc_peer_connection.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_event_type.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/quelo_rtc_room_api.h"
#include "tools/roomserver/collector.h"
#include "tools/roomserver/room_server.h"

namespace {

// Set by the signal handlers and polled by waitForTheEnd. A handler may do little beyond storing
// to a lock-free atomic, so it neither prints nor shuts anything down itself.
std::atomic<bool> interrupted{false};
std::mutex printMutex;

// The mutex keeps lines from different threads whole, and the flush makes each one appear at once
// even when the output goes to a pipe.
void say(const std::string& who, const std::string& text) {
  std::lock_guard<std::mutex> lock(printMutex);
  std::printf("[%s] %s\n", who.c_str(), text.c_str());
  std::fflush(stdout);
}

// Stands in for a display: it counts the frames it is given and drops them. The counter is atomic
// so that the statistics can read it while frames arrive, without a lock.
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

// "connecting", "open", ... for a connection state as the facade reports it.
const char* connectStateName(int64_t type, int32_t code) {
  // The same integer can mean different things for the two kinds of state, so the type is tested
  // first. Whatever is not a signalling state is read as a media state.
  if (type == RtcPeerConnectStateTypeSignal) {
    switch (code) {
      case RtcPeerConnectStateSignalConnecting:
        return "connecting";
      case RtcPeerConnectStateSignalOpen:
        return "open";
      case RtcPeerConnectStateSignalClosed:
        return "closed";
      case RtcPeerConnectStateSignalFailed:
        return "connection failed";
      case RtcPeerConnectStateSignalLost:
        return "connection lost";
      default:
        return "other";
    }
  }
  switch (code) {
    case RtcPeerConnectStateMediaChecking:
      return "checking";
    case RtcPeerConnectStateMediaConnected:
      return "connected";
    case RtcPeerConnectStateMediaDisconnected:
      return "disconnected";
    case RtcPeerConnectStateMediaFailed:
      return "failed";
    default:
      // Several states share this label; the integer that named() appends tells them apart.
      return "new, completed or closed";
  }
}

// One application in the room: what its facade reports, printed as it arrives.
class Participant : public QueloRtcRoomDelegate {
 public:
  Participant(std::string name, int64_t userId) : name_(std::move(name)), userId_(userId) {}
  const std::string& name() const { return name_; }
  int64_t userId() const { return userId_; }
  // Shared between the remote view, which feeds it frames, and receiveLines, which reads the
  // count. There is one per participant, not one per stream.
  std::shared_ptr<FrameCounter> view = std::make_shared<FrameCounter>();

  void onPeerConnectStateUpdateWithType(int64_t type, int32_t stats) override {
    const char* what =
        type == RtcPeerConnectStateTypeSignal ? "signalling state " : "media connection state ";
    say(name_, what + named(connectStateName(type, stats), stats));
  }
  void onStreamInfoUpdate(std::shared_ptr<RtcStreamInfo> info) override {
    // Built before the switch although some cases don't use it; the removal, publish and
    // subscription lines identify the stream in other ways or not at all.
    const std::string user = std::to_string(info->userId);
    const std::string target = info->streamDesc.empty() ? "(no description)" : info->streamDesc;
    switch (info->streamState) {
      case RtcStreamStateRemoteVideoTrackAdded:
        return say(name_, "remote video of user " + user);
      case RtcStreamStateRemoteAudioTrackAdded:
        return say(name_, "remote audio of user " + user);
      // A removed video track and a removed stream print the same line, so the output does not
      // tell which of the two was reported.
      case RtcStreamStateRemoteVideoTrackRemoved:
      case RtcStreamStateRemoteStreamRemoved:
        return say(name_, "stream removed " + info->streamId);
      case RtcStreamStatePublishSucceeded:
      case RtcStreamStatePublishFailed:
        return say(name_,
                   std::string("publish ") +
                       (info->streamState == RtcStreamStatePublishSucceeded ? "ok" : "failed"));
      case RtcStreamStateRemoteOnSucceeded:
      case RtcStreamStateRemoteOnFailed:
        return say(name_,
                   "subscribed user " + info->streamId + " " + target +
                       (info->streamState == RtcStreamStateRemoteOnSucceeded ? " ok" : " failed"));
      case RtcStreamStateRemoteOffSucceeded:
      case RtcStreamStateRemoteOffFailed:
        return say(name_,
                   "unsubscribed user " + info->streamId + " " + target +
                       (info->streamState == RtcStreamStateRemoteOffSucceeded ? " ok" : " failed"));
      default:
        // States without a case of their own still leave a line, with the raw integer to look up.
        return say(name_, "stream state " + std::to_string(info->streamState) + " of user " + user);
    }
  }
  void onErrorInfoUpdate(int64_t code) override {
    say(name_, "error " + std::to_string(code) + " from the server");
  }
  void onEngineStatisticsInfo(const std::vector<RTCLegacyStatsReport>&) override {}
  void onRoomEventUpdate(std::shared_ptr<RtcRoomEvents> event) override {
    if (!event) return;
    const int64_t type = event->rtcRoomEventType;
    // Render steps occupy a contiguous range of event types, both ends included. Subtracting the
    // first gives a step number from zero: the first type is step 0, the next is step 1. Testing
    // the range here keeps these events out of the general "room event" line below.
    if (type >= RtcRoomEventTypeRenderStepFirst && type <= RtcRoomEventTypeRenderStepLast) {
      const int64_t step = type - RtcRoomEventTypeRenderStepFirst;
      return say(name_, "render step " + std::to_string(step) + " " + rtcRenderStepName(step));
    }
    std::string line = "room event " + std::to_string(type) + " " + rtcRoomEventTypeName(type);
    // Both the user record and the ID inside it may be absent, so each is tested before the ID is
    // read.
    if (event->rtcRoomUserInfo && event->rtcRoomUserInfo->userID) {
      line += ", user " + std::to_string(*event->rtcRoomUserInfo->userID);
    }
    if (!event->byPassEventLevel.empty()) line += ", level " + event->byPassEventLevel;
    say(name_, line);
  }
  void onTextMessageArrival2(std::shared_ptr<RtcMessageInfo> message) override {
    // A message without text prints as an empty one.
    say(name_, "message: " + message->message.value_or(""));
  }
  // Engine signaling thread.
  void onTextMessageArrival(std::shared_ptr<RtcMessageInfo> message) override {
    say(name_, "data-channel message: " + message->message.value_or(""));
  }

 private:
  std::string name_;
  int64_t userId_;
};

// Shows a statistic that has no value yet as "-", so it can't be mistaken for a measured zero. The
// packet counters in receiveLines use "0" instead.
std::string orDash(const StatsText& value) { return value.value_or("-"); }

// What one subscriber connection receives: a line per video stream and one for audio.
std::vector<std::string> receiveLines(const RTCStatsInfo& info, const Participant& participant) {
  std::vector<std::string> lines;
  for (const auto& [ssrc, video] : info.statsRecvVideoDic) {
    // The frame count belongs to the participant, so with two video streams both lines show the
    // same total, while the other figures are per stream.
    lines.push_back("video " + ssrc + ": " + std::to_string(participant.view->frames.load()) +
                    " frames rendered, " + orDash(video->pVideoRecvBitrate) + " " +
                    orDash(video->pVideoRecvWidth) + "x" + orDash(video->pVideoRecvHeight) + "@" +
                    orDash(video->pVideoRecvFps) + "fps, packets " +
                    video->pVideoRecvPacket.value_or("0") + ", lost " +
                    video->pVideoRecvPacketLost.value_or("0"));
  }
  // Added even when no audio has arrived, so the result is never empty.
  lines.push_back("audio: " + orDash(info.pAudioRecvBitrate) + " " + orDash(info.pAudioRecvCodec) +
                  ", delay " + orDash(info.pAudioCurrentDelay) + " ms, jitter " +
                  std::to_string(info.audioJitterMs) + " ms");
  return lines;
}

// The statistics of every subscriber connection of one client, every 2 s.
void printStatistics(RTCClient& client, const Participant& participant) {
  bool any = false;
  for (const auto& [handle, record] : client.peerConnectionDict()) {
    // The publisher's connection sits in the same dictionary but has no place in a report of what
    // is received.
    if (handle == client.publisherHandleId()) continue;
    auto builder = client.subscriberStatsBuilder(handle);
    // A connection may have no builder, or a builder without a result yet. Both are skipped, and
    // if that leaves nothing the fallback line below is printed.
    auto info = builder ? builder->statsInfo() : nullptr;
    if (!info) continue;
    for (const std::string& line : receiveLines(*info, participant)) say(participant.name(), line);
    any = true;
  }
  if (!any) say(participant.name(), "no receive statistics yet");
}

// The match is exact and case-sensitive. No match gives nullopt, which parseOptions turns into a
// usage error.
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

// Works like logLevelNamed: an unknown word gives nullopt, so it never silently selects a default
// method.
std::optional<int64_t> keyExchangeNamed(const char* name) {
  const std::pair<const char*, int64_t> methods[] = {{"dtls", RtcKeyExchangeMethodDtls},
                                                     {"sdes", RtcKeyExchangeMethodSdes},
                                                     {"none", RtcKeyExchangeMethodNone}};
  for (const auto& [text, method] : methods) {
    if (std::strcmp(name, text) == 0) return method;
  }
  return std::nullopt;
}

// Where the signalling server of "ws://HOST:PORT/..." or "wss://HOST:PORT/..." is.
struct ServerAddress {
  std::string host;
  std::string port;
  bool secure = false;
};

std::optional<ServerAddress> serverAddressOf(std::string_view url) {
  ServerAddress address;
  if (url.starts_with("wss://")) {
    address.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // Without a slash, find returns npos and substr keeps the whole rest.
  url = url.substr(0, url.find('/'));
  // The last colon is taken, so a host that contains colons itself, such as a bracketed IPv6
  // literal, stays in one piece. A colon at position 0 means the host is empty.
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  address.host = std::string(url.substr(0, colon));
  address.port = std::string(url.substr(colon + 1));
  // The order matters: std::stoi throws on text without digits or on a value beyond int. By the
  // time it runs, the port is one to five digits, at most 99999, and only the upper bound is left
  // to test: 65535 passes, 65536 does not.
  if (address.port.empty() || address.port.size() > 5 ||
      address.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(address.port) > 65535) {
    return std::nullopt;
  }
  return address;
}

struct DemoOptions {
  // Zero means no time limit: the demo runs until it is interrupted.
  double seconds = 0;
  platform::log::Level logLevel = platform::log::Level::Warning;
  int64_t keyExchange = RtcKeyExchangeMethodDtls;
  // The data-channel signalling mode: the log-in is one join message and every later request
  // and event travels over the data channels.
  bool dataChannel = false;
  // Set: only one client, which joins this server on the UDP network.
  std::optional<ServerAddress> server;
  // The name and user ID count only with --join, since main replaces them by alice and bob
  // otherwise. The room applies in both forms.
  std::string name = "alice";
  int64_t userId = 1001;
  std::string room = "demo-room";
  // Where the lastmile probe finds the default gateway; the kernel's table when absent.
  std::optional<std::string> routeTable;
  // Where the clients send their reports; the single-process form runs a collector of its own.
  std::string collector;
};

void usage() {
  std::fprintf(stderr,
               "usage: rtc_demo [--seconds N] [--log-level verbose|debug|info|warning|error]\n"
               "                [--key-exchange dtls|sdes|none] [--data-channel]\n"
               "                [--join ws://HOST:PORT/janus [--name NAME] [--user-id N]\n"
               "                 [--room NAME] [--collector http://HOST:PORT]]\n"
               "                [--route-table FILE]\n"
               "Without --join: a room server and two clients, alice and bob, in this process.\n"
               "With --join: one client (default alice, user 1001, room demo-room) that joins\n"
               "the room server at that address, its media on UDP, and sends its reports to\n"
               "the log collector at --collector.\n"
               "--data-channel: signalling over the data channels after a single join message.\n"
               "--route-table: the routing table (in the format of /proc/net/route) whose\n"
               "default route the lastmile probe echoes to; /dev/null for none.\n");
}

// Starts from the defaults and overwrites them flag by flag, so a repeated flag takes its last
// value. Any unknown flag or bad value gives nullopt for the whole command line, and main then
// prints the usage and exits with 2.
std::optional<DemoOptions> parseOptions(int argc, char** argv) {
  DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    // Handled before the value is fetched, because this is the one flag that takes none.
    if (std::strcmp(flag, "--data-channel") == 0) {
      options.dataChannel = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    // The next argument is taken as the value whatever it looks like: "--name --room" names the
    // client "--room".
    const char* value = argv[++i];
    char* end = nullptr;
    // Declared outside the chain because the conditions below assign them while testing. A known
    // flag with a bad value makes its condition false and falls through to the final else. --join
    // stores its address in the condition too, which is why its branch is empty.
    std::optional<platform::log::Level> level;
    std::optional<int64_t> method;
    if (std::strcmp(flag, "--seconds") == 0) {
      options.seconds = std::strtod(value, &end);
      // end == value means no number was read, and a character left at end means trailing text, so
      // "10s" is refused rather than read as 10.
      if (end == value || *end != '\0' || options.seconds < 0) return std::nullopt;
    } else if (std::strcmp(flag, "--log-level") == 0 && (level = logLevelNamed(value))) {
      options.logLevel = *level;
    } else if (std::strcmp(flag, "--key-exchange") == 0 && (method = keyExchangeNamed(value))) {
      options.keyExchange = *method;
    } else if (std::strcmp(flag, "--join") == 0 &&
               (options.server = serverAddressOf(value)).has_value()) {
    } else if (std::strcmp(flag, "--name") == 0 && *value) {
      options.name = value;
    } else if (std::strcmp(flag, "--user-id") == 0) {
      options.userId = std::strtoll(value, &end, 10);
      // The same two checks as for --seconds; IDs must also be positive.
      if (end == value || *end != '\0' || options.userId <= 0) return std::nullopt;
    } else if (std::strcmp(flag, "--room") == 0 && *value) {
      options.room = value;
    } else if (std::strcmp(flag, "--route-table") == 0 && *value) {
      options.routeTable = value;
    } else if (std::strcmp(flag, "--collector") == 0 &&
               (std::string_view(value).rfind("http://", 0) == 0 ||
                std::string_view(value).rfind("https://", 0) == 0)) {
      options.collector = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The applications of this process, each publishing and receiving through its own facade,
// with their statistics every 2 s and a data-channel message to the others at each of those
// ticks once in the room.
class Clients {
 public:
  struct Who {
    std::string name;
    int64_t userId;
  };

  // Sets up and logs in one facade per entry, then starts the shared timer. Within the loop, the
  // parameters, the display and the server address are all in place before the log-in.
  Clients(const DemoOptions& options, const ServerAddress& server, const std::vector<Who>& who) {
    // One settings object serves all the facades, so the clients of a process have the same
    // configuration.
    auto settings = std::make_shared<RtcParameterSettings>();
    settings->hasAudio = settings->hasVideo = true;
    settings->hasRemoteAudio = settings->hasRemoteVideo = true;
    settings->isAutoPublish = settings->isAutoSubscribe = true;
    settings->isEnableDataChannel = true;
    settings->enableMultiStream = true;
    settings->keyExchangeMethod = options.keyExchange;
    settings->enablePruneSignal = options.dataChannel;
    for (const auto& [name, userId] : who) {
      auto participant = std::make_shared<Participant>(name, userId);
      auto facade =
          QueloRtcRoomApi::initSDKWithAppID("demo", roomserver::kDevelopmentToken, participant);
      // Each field assigned above is handed over by a call with its own type. A new setting needs
      // both the assignment and an entry here.
      for (int64_t type : {RtcParameterTypeHasAudio, RtcParameterTypeHasVideo,
                           RtcParameterTypeHasRemoteAudio, RtcParameterTypeHasRemoteVideo,
                           RtcParameterTypeIsAutoPublish, RtcParameterTypeIsAutoSubscribe,
                           RtcParameterTypeIsEnableDataChannel, RtcParameterTypeEnableMultiStream,
                           RtcParameterTypeKeyExchangeMethod, RtcParameterTypeEnablePruneSignal}) {
        facade->setParamSettings(settings, type);
      }
      // One remote party each: the single remote view shows whoever publishes.
      facade->setRemoteDisplay(std::make_shared<RTCRemoteVideoView>(participant->view));
      // Receive statistics are kept only while server statistics are on.
      facade->enableStatsToServer(true, "online");
      // Set through the class and not through this facade, and ahead of the log-in that needs the
      // address.
      QueloRtcRoomApi::setSignalServerUrlWithSSL(server.host, server.port, server.secure);
      facade->loginRtcRoomWithRoomName(options.room, userId, name);
      // Both vectors grow together, so index i means the same client in each; tick relies on that.
      participants_.push_back(participant);
      facades_.push_back(facade);
    }
    // Started after the loop, so a tick never meets half-filled vectors. The sync call returns
    // once the timer is stored, which lets leave() use timer_ without a null check.
    platform::DispatchQueue::main()->sync(
        [&] { timer_ = RTCTimerProxy::initWithInterval(2.0, true, [this] { tick(); }); });
  }

  // Leaves the room; each log-out returns once "leave" and "destroy" went out.
  void leave() {
    // Must come first. Running on the queue that tick uses, it waits for a tick in progress, and
    // no later one can walk facades_ while it is being emptied below. The timer's lambda also
    // holds a bare this, so call leave() before the object is destroyed.
    platform::DispatchQueue::main()->sync([&] { timer_->invalidate(); });
    for (auto& facade : facades_) facade->logoutRtcRoom();
    facades_.clear();
  }

 private:
  // On the main queue, where the sessions' statistics are kept.
  void tick() {
    for (size_t i = 0; i < facades_.size(); ++i) {
      Participant& participant = *participants_[i];
      auto client = facades_[i]->rtcClient();
      // A facade may have no client at the moment; its turn is skipped until a later tick.
      if (!client) continue;
      printStatistics(*client, participant);
      // Statistics are printed before the room is joined as well, but the greeting waits for the
      // join.
      if (client->isJoinedRoom()) facades_[i]->sendMessage("hello from " + participant.name());
    }
  }

  std::vector<std::shared_ptr<Participant>> participants_;
  std::vector<std::shared_ptr<QueloRtcRoomApi>> facades_;
  std::shared_ptr<RTCTimerProxy> timer_;
};

// Blocks the main thread until a signal arrives or the time is up. The flag is polled every 100
// ms, so the end can come about that much late. The steady clock keeps a change of the system time
// from shortening or stretching the run.
void waitForTheEnd(double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (!interrupted) {
    if (seconds > 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  // Installed before the servers and clients start, so an early interrupt still goes through the
  // orderly shutdown at the end of main.
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  platform::log::setThreshold(options->logLevel);
  if (options->routeTable) {
    // Copies the current setup and changes the path alone, which keeps the probe's other settings.
    // This happens before any client exists.
    LastmileProbeSetup probe = LastmileProbeCurrentSetup();
    probe.routeTablePath = *options->routeTable;
    LastmileProbeUseSetup(probe);
  }

  // Both objects exist in either form but are started only without --join. They are declared ahead
  // of the clients, so they are destroyed after them.
  roomserver::RoomServer server;
  roomserver::LogCollector collector;
  ServerAddress address;
  if (options->server) {
    // The clients log in as soon as they are constructed, so the network has to be switched to UDP
    // before that.
    platform::rtc::PacketNetworkSettings network;
    network.network = platform::rtc::PacketNetwork::Udp;
    platform::rtc::setPacketNetworkSettings(network);
    address = *options->server;
  } else {
    roomserver::RoomServerOptions serverOptions;
    serverOptions.media = roomserver::MediaMode::Engine;
    auto port = server.start(serverOptions);
    if (!port) {
      std::fprintf(stderr, "the room server did not start\n");
      return 1;
    }
    say("server", "room server on " + server.url());
    // The port is the one start() returned, so the clients follow whatever the server was given.
    address = {"127.0.0.1", std::to_string(*port), false};
    // Installed before the collector starts, so that the first report already finds it.
    collector.setReportHandler(
        roomserver::firstReportOfEachKind([](const std::string& line) { say("server", line); }));
    // A collector that fails to start does not end the demo; the option then keeps its earlier
    // value. One that starts replaces a --collector given without --join.
    if (collector.start({})) {
      say("server", "log collector on " + collector.url());
      options->collector = collector.url();
    }
  }

  std::vector<Clients::Who> who = {{options->name, options->userId}};
  if (!options->server) who = {{"alice", 1001}, {"bob", 1002}};
  // A client of another process's server speaks for itself; the demo for the whole room.
  const std::string speaker = options->server ? options->name : "demo";
  // Has to precede the clients, whose constructor already logs in.
  RtcLogInfoReporter::setCollectorUrl(options->collector);
  Clients clients(*options, address, who);
  waitForTheEnd(options->seconds);
  say(speaker, "leaving");
  // The clients leave while the servers still run, so the log-outs have someone to reach. Stopping
  // the server first would cut them off.
  clients.leave();
  collector.stop();
  server.stop();
  say(speaker, "done");
  return 0;
}
