#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::rtc {

// The 12 bytes that begin every SCTP packet (RFC 4960 section 3.1).
struct SctpCommonHeader {
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint32_t verificationTag = 0;
};

// Why a datagram is not an SCTP packet that the stack should see.
enum class SctpHeaderFault {
  None,
  TooShort,            // no room for the common header and one chunk header
  TooLong,             // longer than any datagram
  ZeroPort,            // port 0 names no endpoint
  BadChecksum,         // the CRC32c does not match: damaged, or not SCTP at all
  BadVerificationTag,  // tag 0 on anything but an INIT, or an INIT with a tag
};

std::string_view sctpHeaderFaultName(SctpHeaderFault fault);

struct SctpHeaderCheck {
  SctpHeaderFault fault = SctpHeaderFault::None;
  SctpCommonHeader header;  // meaningful only without a fault

  bool ok() const { return fault == SctpHeaderFault::None; }
};

inline constexpr size_t kSctpCommonHeaderSize = 12;
inline constexpr size_t kMaxSctpPacketSize = 65535;

// Reads the common header of a packet from the network and verifies its checksum and
// verification tag rules, so that only well-formed packets reach the SCTP stack.
SctpHeaderCheck checkSctpPacket(const uint8_t* data, size_t size);

}  // namespace platform::rtc
