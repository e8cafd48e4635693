#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webrtc/audio_codec.h"
#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/opus_codec.h"
#include "platform/webrtc/packet_network.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"

namespace platform::rtc {

// The threads and options shared by a factory and everything it made. Connections keep it
// alive, so a connection may outlive its factory.
class EngineContext {
 public:
  EngineContext()
      : signaling("rtc-signaling"), worker("rtc-worker"), network_(packetNetworkSettings()) {}
  EngineThread signaling;  // delegates and completions
  EngineThread worker;     // transport, SCTP and media
  // The audio coders of every connection.
  const std::shared_ptr<AudioEncoderFactory> audioEncoders = std::make_shared<OpusEncoderFactory>();
  const std::shared_ptr<AudioDecoderFactory> audioDecoders = std::make_shared<OpusDecoderFactory>();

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

  void failNext(RTCPeerConnectionOperation operation, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingFailures_[operation] = std::move(message);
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
  std::map<RTCPeerConnectionOperation, std::string> pendingFailures_;
};

}  // namespace platform::rtc
