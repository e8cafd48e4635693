#include "common/rtc_client.h"
#include "native/lastmile_probe.h"

void RTCClient::startLastmileProbe(const std::string& clientIp) {
  // A notice that arrives once the release has begun would start a probe nothing releases.
  if (isRtcClientClosed_ != -1) return;
  LastmileProbeStart(this, clientIp.c_str(), &RTCClient::rtcClientOnPingResult);
}

void RTCClient::rtcClientOnPingResult(void* client, PingResult result) {
  auto* self = static_cast<RTCClient*>(client);
  if (self == nullptr) return;
  auto& kept = result.target == 0 ? self->mGatewayRtt_ : self->mWanRtt_;
  kept.store(result.rtt, std::memory_order_relaxed);
}
