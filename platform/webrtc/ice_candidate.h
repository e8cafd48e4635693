#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/webrtc/ice_packet_transport.h"

namespace platform::rtc {

// The address and port of a UDP candidate of the first component, from an "a=candidate" value
// ("<foundation> 1 udp <priority> <address> <port> typ <type> ...", with or without the
// "candidate:" prefix). Absent for another component or transport, an address that is not
// numeric, and a line that is not a candidate.
std::optional<IceEndpoint> parseUdpCandidate(std::string_view line);

// The value of the "a=candidate" line that announces a local host candidate.
std::string hostCandidateLine(const IceEndpoint& endpoint);

}  // namespace platform::rtc
