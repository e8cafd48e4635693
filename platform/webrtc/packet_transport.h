#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::rtc {

// The one state that every layer of a connection's transport stack reports upward.
enum class TransportState { New, Connecting, Connected, Failed, Closed };

std::string_view transportStateName(TransportState state);

// One layer of a connection's transport stack: the packet transport at the bottom (the
// simulated network or ICE over UDP), then DTLS, SRTP and SCTP above it. A layer holds the one
// below, sends down through it and receives from it through one incoming path, its sink.
// Packets and states reach the sink on the layer's engine thread.
class PacketTransport {
 public:
  struct Sink {
    // A whole datagram with its arrival time on the steady clock, in ms since its epoch.
    std::function<void(std::vector<uint8_t> packet, int64_t arrivalMs)> onPacket;
    std::function<void(TransportState state)> onState;
  };

  virtual ~PacketTransport() = default;

  // Replaces the layer above; an empty sink unregisters it. Once this returns, nothing reaches
  // the former sink, so a layer that stops can go without a callback arriving after it.
  virtual void setSink(Sink sink) = 0;
  // False when the packet was not sent (not connected, closed, or too large).
  virtual bool send(const uint8_t* data, size_t size) = 0;
  virtual TransportState state() const = 0;
};

// The sink by which a layer registers on the one below: packets and states reach the layer's
// own handlers while it lives, and nothing once it is gone.
template <typename Layer>
PacketTransport::Sink sinkInto(std::weak_ptr<Layer> weak,
                               void (Layer::*onPacket)(std::vector<uint8_t>, int64_t),
                               void (Layer::*onState)(TransportState)) {
  return {[weak, onPacket](std::vector<uint8_t> packet, int64_t arrivalMs) {
            if (auto layer = weak.lock()) (layer.get()->*onPacket)(std::move(packet), arrivalMs);
          },
          [weak, onState](TransportState state) {
            if (auto layer = weak.lock()) (layer.get()->*onState)(state);
          }};
}

// What a datagram on a shared transport carries, told by its first byte: STUN 0-3, DTLS 20-63,
// RTP and RTCP 128-191; anything else is dropped by the receiver.
enum class PacketClass { Stun, Dtls, Rtp, Unknown };

PacketClass classifyPacket(const uint8_t* data, size_t size);

}  // namespace platform::rtc
