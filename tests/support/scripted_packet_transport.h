#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/packet_transport.h"

namespace platform::test {

// A lower layer under a test's hand: it keeps what the layer above sends, and hands that layer
// what the test delivers on the engine thread, returning once the layer has handled it.
class ScriptedPacketTransport : public rtc::PacketTransport {
 public:
  explicit ScriptedPacketTransport(rtc::EngineThread* thread,
                                   rtc::TransportState state = rtc::TransportState::Connected)
      : thread_(thread), state_(state) {}

  void setSink(Sink sink) override {
    thread_->invoke([this, &sink] { sink_ = std::move(sink); });
  }
  bool send(const uint8_t* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(data, data + size);
    return true;
  }
  rtc::TransportState state() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

  void deliver(std::vector<uint8_t> packet) {
    thread_->invoke([this, &packet] {
      if (sink_.onPacket) sink_.onPacket(std::move(packet), 0);
    });
  }
  void setState(rtc::TransportState state) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = state;
    }
    thread_->invoke([this, state] {
      if (sink_.onState) sink_.onState(state);
    });
  }
  // What was sent since the last call, oldest first.
  std::vector<std::vector<uint8_t>> takeSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sent_, {});
  }
  bool hasSink() {
    bool has = false;
    thread_->invoke([this, &has] { has = sink_.onPacket || sink_.onState; });
    return has;
  }

 private:
  rtc::EngineThread* thread_;
  mutable std::mutex mutex_;
  rtc::TransportState state_;
  std::vector<std::vector<uint8_t>> sent_;
  Sink sink_;  // read and replaced on the engine thread only
};

}  // namespace platform::test
