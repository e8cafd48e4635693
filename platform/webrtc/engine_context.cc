#include "platform/webrtc/engine_context.h"

#include <openssl/crypto.h>

#include "platform/log/log.h"
#include "platform/webrtc/dtls_certificate.h"
#include "platform/webrtc/field_trial.h"
#include "platform/webrtc/ice_network_thread.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec_factories.h"

namespace platform::rtc {
namespace {

// A connection may outlive its factory and let go of the context from one of the engine's own
// threads, which then finishes on its own; OpenSSL must not tear itself down at exit while
// such a thread still frees the certificate. Asked before the first certificate is made.
std::shared_ptr<const DtlsCertificate> certificateWithoutExitCleanup() {
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
  return DtlsCertificate::generate();
}

}  // namespace

EngineContext::EngineContext()
    : signaling("rtc-signaling"),
      worker("rtc-worker"),
      videoEncoders(CreateBuiltinVideoEncoderFactory(
          field_trial::FindFullName(kRTCVideoCodecTypeFieldTrial))),
      videoDecoders(CreateBuiltinVideoDecoderFactory(
          field_trial::FindFullName(kRTCVideoCodecTypeFieldTrial))),
      network_(packetNetworkSettings()),
      certificate_(certificateWithoutExitCleanup()) {
  if (!certificate_) log::write(log::Level::Error, "[RTC] no DTLS certificate could be made");
}

EngineContext::~EngineContext() = default;

std::shared_ptr<IceNetworkThread> EngineContext::iceNetwork() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!iceNetwork_) iceNetwork_ = IceNetworkThread::create();
  return iceNetwork_;
}

}  // namespace platform::rtc
