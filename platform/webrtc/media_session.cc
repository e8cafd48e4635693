#include "platform/webrtc/media_session.h"

namespace platform::rtc {

MediaSession::MediaSession(std::shared_ptr<EngineContext> context) : context_(std::move(context)) {}
MediaSession::~MediaSession() = default;
void MediaSession::configure(std::vector<SendConfig>, std::vector<ReceiveConfig>) {}
void MediaSession::updateSendParameters(const std::string&, const RTCRtpParameters&) {}
void MediaSession::updateSendTrack(const std::string&, std::shared_ptr<RTCMediaStreamTrack>) {}
void MediaSession::setBitrateLimits(int minBps, int startBps, int maxBps) {
  std::lock_guard<std::mutex> lock(mutex_);
  minBps_ = minBps;
  startBps_ = startBps;
  maxBps_ = maxBps;
}
void MediaSession::setTransport(PacketSender sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = std::move(sender);
}
void MediaSession::onPacket(const std::vector<uint8_t>&) {}
void MediaSession::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  sender_ = nullptr;
}
std::vector<RTCLegacyStatsReport> MediaSession::legacyStats(const TransportStats&) { return {}; }

}  // namespace platform::rtc
