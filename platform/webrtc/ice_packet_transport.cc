/*
 * Reduces the ICE states to the fewer transport states that the layers above act on, so Connected
 * and Completed look alike to them.
 */
#include "platform/webrtc/ice_packet_transport.h"

namespace platform::rtc {

TransportState transportStateOfIce(IceState state) {
  switch (state) {
    case IceState::New:
      return TransportState::New;
    case IceState::Checking:
    case IceState::Disconnected:
      return TransportState::Connecting;
    case IceState::Connected:
    case IceState::Completed:
      return TransportState::Connected;
    case IceState::Failed:
      return TransportState::Failed;
    case IceState::Closed:
      return TransportState::Closed;
  }
  // Reached only by a value outside the enumerators.
  return TransportState::Failed;
}

}  // namespace platform::rtc
