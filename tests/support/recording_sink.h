#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/webrtc/packet_transport.h"

namespace platform::test {

// What reached a transport layer's sink, in order; the layer calls it on its engine thread
// while the test reads.
class RecordingSink {
 public:
  rtc::PacketTransport::Sink sink() {
    return {[this](std::vector<uint8_t> packet, int64_t) {
              std::lock_guard<std::mutex> lock(mutex_);
              packets_.push_back(std::move(packet));
            },
            [this](rtc::TransportState state) {
              std::lock_guard<std::mutex> lock(mutex_);
              states_.push_back(state);
            }};
  }
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<rtc::TransportState> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<rtc::TransportState> states_;
};

}  // namespace platform::test
