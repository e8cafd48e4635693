#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webrtc/audio_codec.h"
#include "platform/webrtc/builtin_audio_codecs.h"
#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/opus_codec.h"
#include "platform/webrtc/packet_network.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec.h"

namespace platform::rtc {

class DtlsCertificate;
class VoiceEngineTransport;
class IceNetworkThread;

// The threads and options shared by a factory and everything it made. Connections keep it
// alive, so a connection may outlive its factory.
class EngineContext {
 public:
  EngineContext();
  ~EngineContext();
  EngineThread signaling;  // delegates and completions
  EngineThread worker;     // transport, SCTP and media
  // The audio coders of every connection.
  const std::shared_ptr<AudioEncoderFactory> audioEncoders =
      std::make_shared<BuiltinAudioEncoderFactory>();
  const std::shared_ptr<AudioDecoderFactory> audioDecoders =
      std::make_shared<BuiltinAudioDecoderFactory>();
  // The video coders of every connection: one pair, chosen by the codec-type field trial when
  // the factory is made.
  const std::shared_ptr<RTCVideoEncoderFactory> videoEncoders;
  const std::shared_ptr<RTCVideoDecoderFactory> videoDecoders;

  RTCPeerConnectionFactoryOptions options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
  }
  void setOptions(const RTCPeerConnectionFactoryOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
  }

  PacketNetworkSettings networkSettings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_;
  }
  void setNetworkSettings(const PacketNetworkSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_ = settings;
  }

  // The one certificate of the factory's DTLS handshakes, made with the factory; null when
  // OpenSSL could not make one.
  std::shared_ptr<const DtlsCertificate> certificate() const { return certificate_; }
  // The thread that runs the factory's ICE agents on UDP, started with the first of them.
  std::shared_ptr<IceNetworkThread> iceNetwork();

  void failNext(RTCPeerConnectionOperation operation, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingFailures_[operation] = std::move(message);
  }
  // Where the connections' audio is recorded and played: the factory's audio device, if it was
  // given one; without it audio comes from a synthetic source and is played nowhere.
  std::shared_ptr<VoiceEngineTransport> voiceEngine() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return voiceEngine_;
  }
  void setVoiceEngine(std::shared_ptr<VoiceEngineTransport> voiceEngine) {
    std::lock_guard<std::mutex> lock(mutex_);
    voiceEngine_ = std::move(voiceEngine);
  }

  // The failure a test asked for this operation, once.
  std::optional<std::string> takeFailure(RTCPeerConnectionOperation operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pendingFailures_.find(operation);
    if (it == pendingFailures_.end()) return std::nullopt;
    std::string message = std::move(it->second);
    pendingFailures_.erase(it);
    return message;
  }

 private:
  mutable std::mutex mutex_;
  RTCPeerConnectionFactoryOptions options_;
  PacketNetworkSettings network_;
  const std::shared_ptr<const DtlsCertificate> certificate_;
  std::shared_ptr<IceNetworkThread> iceNetwork_;
  std::map<RTCPeerConnectionOperation, std::string> pendingFailures_;
  std::shared_ptr<VoiceEngineTransport> voiceEngine_;
};

}  // namespace platform::rtc
