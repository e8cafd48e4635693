/*
 * Gives transport states their lower-case names and sorts datagrams by the first byte alone. Bytes
 * outside the three ranges, such as 19 or 64, count as Unknown, and so does an empty datagram,
 * which is tested before its first byte is read.
 */
#include "platform/webrtc/packet_transport.h"

namespace platform::rtc {

std::string_view transportStateName(TransportState state) {
  switch (state) {
    case TransportState::New:
      return "new";
    case TransportState::Connecting:
      return "connecting";
    case TransportState::Connected:
      return "connected";
    case TransportState::Failed:
      return "failed";
    case TransportState::Closed:
      return "closed";
  }
  return "unknown";
}

PacketClass classifyPacket(const uint8_t* data, size_t size) {
  if (size == 0) return PacketClass::Unknown;
  const uint8_t first = data[0];
  if (first <= 3) return PacketClass::Stun;
  if (first >= 20 && first <= 63) return PacketClass::Dtls;
  if (first >= 128 && first <= 191) return PacketClass::Rtp;
  return PacketClass::Unknown;
}

}  // namespace platform::rtc
