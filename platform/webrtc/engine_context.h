#pragma once

#include <memory>
#include <mutex>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"

namespace platform::rtc {

// The threads and options shared by a factory and everything it made. Connections keep it
// alive, so a connection may outlive its factory.
class EngineContext {
 public:
  EngineContext() : signaling("rtc-signaling"), worker("rtc-worker") {}
  EngineThread signaling;  // delegates and completions
  EngineThread worker;     // transport, SCTP and media

  RTCPeerConnectionFactoryOptions options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
  }
  void setOptions(const RTCPeerConnectionFactoryOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
  }

 private:
  mutable std::mutex mutex_;
  RTCPeerConnectionFactoryOptions options_;
};

}  // namespace platform::rtc
