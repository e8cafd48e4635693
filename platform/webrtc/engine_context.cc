#include "platform/webrtc/engine_context.h"

#include "platform/log/log.h"
#include "platform/webrtc/dtls_certificate.h"
#include "platform/webrtc/ice_network_thread.h"

namespace platform::rtc {

EngineContext::EngineContext()
    : signaling("rtc-signaling"),
      worker("rtc-worker"),
      network_(packetNetworkSettings()),
      certificate_(DtlsCertificate::generate()) {
  if (!certificate_) log::write(log::Level::Error, "[RTC] no DTLS certificate could be made");
}

EngineContext::~EngineContext() = default;

std::shared_ptr<IceNetworkThread> EngineContext::iceNetwork() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!iceNetwork_) iceNetwork_ = IceNetworkThread::create();
  return iceNetwork_;
}

}  // namespace platform::rtc
