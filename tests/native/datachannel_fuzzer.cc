// Feeds arbitrary bytes to the data-channel engine as a received text, with every callback set
// so that each record is built and handed on, and to the Base64 decoder and the inflater of
// compressed broadcasts. The engine and its queue live across inputs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/compressed_broadcast.h"
#include "native/core_log.h"
#include "native/rtc_datachannel_handler.h"
#include "platform/dispatch/dispatch_queue.h"

namespace {

struct Engine {
  Engine() : queue(platform::DispatchQueue::create("dc-fuzz")) {
    setCoreLogThreshold(1000);  // keep the log quiet; formatting still runs below threshold
    queue->sync([this] {
      handler = std::make_unique<RtcDataChannelHandler>(queue);
      handler->SetSendMessageCallback([this](DataChannelDirection, MessageType,
                                             const std::string& text) { sink += text.size(); });
      handler->SetOnQRTCUpCallback([this](const QRTCUpInfo& i) { sink += i.clientUdpIp.size(); });
      handler->SetOnPublisherMediaStateCallback(
          [this](const MediaStateInfo& i) { sink += i.active; });
      handler->SetOnSlowLinkCallback([this](const SlowLinkInfo& i) { sink += i.nacks; });
      handler->SetOnFeedInfoCallback([this](const FeedInfo& i) { sink += i.feedId; });
      handler->SetOnPublisherListCallback([this](std::vector<PublisherInfo> l) {
        for (const auto& p : l) sink += p.streams.size();
      });
      handler->SetOnAudioLevelsCallback([this](std::vector<AudioLevel> l) { sink += l.size(); });
      handler->SetOnRemoteUserPublishStreamCallback(
          [this](const PublisherInfo& p) { sink += p.userId; });
      handler->SetOnRemoteUserLeavedCallback([this](uint64_t id) { sink += id; });
      handler->SetOnRemoteUserJoinedCallback([this](const PublisherInfo& p) { sink += p.userId; });
      handler->SetOnUserEventCallback([this](const UserEvent& e) { sink += e.streams.size(); });
      handler->SetOnUserBroadcastStateCallback([this](const UserState& s) { sink += s.userId; });
      handler->SetOnUserCustomMessageCallback(
          [this](const UserCustomMessage& m) { sink += m.message.size(); });
      // A pending request, so that responses reach the matching path.
      handler->ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}}, nullptr);
    });
  }

  std::shared_ptr<platform::DispatchQueue> queue;
  std::unique_ptr<RtcDataChannelHandler> handler;
  uint64_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
  std::string text(reinterpret_cast<const char*>(data), size);
  engine.queue->sync([&] { engine.handler->ProcessMessage(text); });
  std::string inflated;
  DecodeCompressedData(text, inflated);
  InflateData(text, inflated);
  return 0;
}
