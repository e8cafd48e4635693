// Feeds arbitrary server texts to the channel's dispatcher: one message per input line, on a
// channel that has logged in as publisher and subscriber, so that every kind's handling runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/log/log.h"
#include "platform/websocket/web_socket.h"
#include "signal/rtc_signal_channel_ms.h"
#include "signal/rtc_signal_settings.h"
#include "tests/support/main_queue_pump.h"

namespace {

class Settings : public RtcSignalSettings {
 public:
  bool hasAudio() const override { return true; }
  bool hasVideo() const override { return true; }
  bool hasRemoteAudio() const override { return true; }
  bool hasRemoteVideo() const override { return true; }
  bool isAutoSubscribe() const override { return autoSubscribe; }
  bool enablePruneSignal() const override { return prune; }
  std::string audioCodecName() const override { return "opus"; }
  bool autoSubscribe = true;
  bool prune = false;
};

class NullSocket : public platform::WebSocket {
 public:
  void open() override {}
  void send(const std::string&) override {}
  void close(int, const std::string&) override {}
  std::string negotiatedProtocol() const override { return "janus-protocol"; }
};

// Answers every delegate query so that the paths behind them run too.
class Delegate : public RtcSignalChannelDelegate {
 public:
  std::optional<bool> enableSubscribeRemoteUserId(int64_t userId) override {
    return userId % 7 != 3;
  }
  bool implementsOnTranceiverStatusChanged() const override { return true; }
};

platform::MainQueuePump* pump = nullptr;

const char* kLogin =
    R"({"janus":"setuped","data":{"ptype":"publisher","room":1234,"session_id":1001,)"
    R"("handle_id":2001,"publishers":[{"id":42,"display":"bob","streams":[)"
    R"({"mid":"0","type":"audio"},{"mid":"1","type":"video"}]}]}})";
const char* kSubscriberLogin =
    R"({"janus":"setuped","data":{"ptype":"subscriber","handle_id":5001,"streams":[)"
    R"({"feed_id":42,"feed_mid":"0","mid":"0","type":"audio"},)"
    R"({"feed_id":42,"feed_mid":"1","mid":"1","type":"video"}]},)"
    R"("jsep":{"type":"offer","sdp":"v=0\r\na=mid:0\r\na=ssrc:1 cname:janusaudio\r\n"}})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::setThreshold(platform::log::Level::Error);
  platform::log::setSink([](platform::log::Level, std::string_view) {});
  pump = new platform::MainQueuePump();
  RtcSignalChannelMS::setWebSocketFactory(
      [](const std::string&, platform::WebSocketOptions,
         std::weak_ptr<platform::WebSocketDelegate>) { return std::make_shared<NullSocket>(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The channel reads its settings when it needs them, so one object serves every input.
  static std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  settings->prune = false;
  settings->autoSubscribe = true;
  // Leading option lines pick the modes, so both dispatch tables are explored.
  for (bool more = true; more;) {
    more = false;
    for (auto [option, flag, value] : {std::tuple{"#prune\n", &settings->prune, true},
                                       std::tuple{"#manual\n", &settings->autoSubscribe, false}}) {
      std::string_view prefix(option);
      if (input.compare(0, prefix.size(), prefix) == 0) {
        *flag = value;
        input.erase(0, prefix.size());
        more = true;
      }
    }
  }
  // Setting a channel up starts a queue and a timer, which is slow; a channel serves a run of
  // inputs before it is replaced, so that what it accumulates stays small.
  static std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  static std::shared_ptr<RtcSignalChannelMS> channel;
  static int uses = 0;
  if (!channel || ++uses % 256 == 0) {
    channel = std::make_shared<RtcSignalChannelMS>();
    channel->setupWithURL("ws://fuzz/janus", delegate, "app", "token", "room", 7, "me", settings);
  }
  channel->webSocketDidOpen();
  if (settings->prune) {
    // A join waits for its reply, so that a "qrtc_joined" among the input is read.
    RtcSdpParserResult facts;
    facts.ice = RtcSdpIceResult{"u", "p", "AA:BB", "sha-256"};
    channel->joinRtcRoomV4(facts, facts, "manual", {21}, {11}, {}, false);
  }
  channel->webSocketDidReceiveMessage(kLogin);
  channel->webSocketDidReceiveMessage(kSubscriberLogin);
  size_t start = 0;
  for (int messages = 0; messages < 16 && start <= input.size(); ++messages) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    channel->webSocketDidReceiveMessage(input.substr(start, end - start));
    start = end + 1;
  }
  channel->setSubscribeState(true, true, true, {42, 43});
  channel->setRemoteStreamPlayState(true, false, 42);
  channel->getUserIDSubscribed();
  channel->getUserIDUnSubscribed();
  channel->sendSignalingWithType(RtcSignalingTypeLeave);
  pump->pumpPending();
  return 0;
}
