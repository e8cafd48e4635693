#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/webrtc/packet_transport.h"

namespace platform::rtc {

enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

// The transport state that an ICE state gives the layers above: a path that was lost for a
// while (disconnected) is connecting again, not failed.
TransportState transportStateOfIce(IceState state);

struct IceCredentials {
  std::string ufrag, pwd;
};

// A UDP address and port: a local host candidate, or the remote end of a pair.
struct IceEndpoint {
  std::string address;
  uint16_t port = 0;
  bool operator==(const IceEndpoint&) const = default;
};

// What the statistics report of the path a connection's datagrams take.
struct IceCounters {
  uint64_t bytesSent = 0, bytesReceived = 0, packetsSent = 0, packetsReceived = 0;
  int64_t rttMs = 0;  // 0 when the transport does not measure it
};

// The bottom layer of a connection's stack, which finds the path to the peer by ICE and reports
// the ICE states besides the transport state (the simulated network, or ICE over UDP).
class IcePacketTransport : public PacketTransport {
 public:
  // States reach the observer on the transport's engine thread, in the order they happened.
  virtual void setIceStateObserver(std::function<void(IceState)> observer) = 0;
  virtual IceState iceState() const = 0;
  virtual IceCounters counters() const = 0;
  // "address:port" of the two ends of the path; empty while there is none.
  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;
  // Nothing is sent or delivered afterwards.
  virtual void stop() = 0;
};

}  // namespace platform::rtc
