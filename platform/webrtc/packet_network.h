#pragma once

#include <cstdint>
#include <string>

namespace platform::rtc {

// Which network carries the datagrams of a factory's connections: the in-process simulated
// network (deterministic, with per-link loss, delay and jitter) or ICE over real UDP sockets.
enum class PacketNetwork { Simulated, Udp };

struct PacketNetworkSettings {
  PacketNetwork network = PacketNetwork::Simulated;
  // The address whose host candidates are gathered on UDP.
  std::string udpAddress = "127.0.0.1";
  // The range of local UDP ports; 0 for either bound means any.
  uint16_t udpPortMin = 0, udpPortMax = 0;
};

// The process-wide default, taken by factories made after the call.
void setPacketNetworkSettings(const PacketNetworkSettings& settings);
PacketNetworkSettings packetNetworkSettings();

}  // namespace platform::rtc
