#include "platform/webrtc/sctp_common_header.h"

#include <usrsctp.h>

#include <cstring>
#include <vector>

namespace platform::rtc {
namespace {

constexpr size_t kChecksumOffset = 8;
constexpr size_t kChunkHeaderSize = 4;
constexpr uint8_t kInitChunk = 1;

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t readU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The checksum is computed over the packet with its checksum field zeroed; the stack's own
// function gives it in the byte order in which the stack stores it.
bool checksumMatches(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  uint32_t stored;
  std::memcpy(&stored, copy.data() + kChecksumOffset, sizeof stored);
  std::memset(copy.data() + kChecksumOffset, 0, sizeof stored);
  return usrsctp_crc32c(copy.data(), copy.size()) == stored;
}

// Tag 0 is reserved for the INIT that opens an association, which travels alone (RFC 4960
// section 8.5.1); every other packet carries the tag its receiver chose.
bool verificationTagFits(uint32_t tag, uint8_t firstChunkType) {
  return (tag == 0) == (firstChunkType == kInitChunk);
}

}  // namespace

std::string_view sctpHeaderFaultName(SctpHeaderFault fault) {
  switch (fault) {
    case SctpHeaderFault::None:
      return "none";
    case SctpHeaderFault::TooShort:
      return "too short";
    case SctpHeaderFault::TooLong:
      return "too long";
    case SctpHeaderFault::ZeroPort:
      return "port 0";
    case SctpHeaderFault::BadChecksum:
      return "bad checksum";
    case SctpHeaderFault::BadVerificationTag:
      return "bad verification tag";
  }
  return "unknown";
}

SctpHeaderCheck checkSctpPacket(const uint8_t* data, size_t size) {
  SctpHeaderCheck check;
  if (size < kSctpCommonHeaderSize + kChunkHeaderSize) {
    check.fault = SctpHeaderFault::TooShort;
    return check;
  }
  if (size > kMaxSctpPacketSize) {
    check.fault = SctpHeaderFault::TooLong;
    return check;
  }
  check.header = {readU16(data), readU16(data + 2), readU32(data + 4)};
  if (check.header.sourcePort == 0 || check.header.destinationPort == 0)
    check.fault = SctpHeaderFault::ZeroPort;
  else if (!checksumMatches(data, size))
    check.fault = SctpHeaderFault::BadChecksum;
  else if (!verificationTagFits(check.header.verificationTag, data[kSctpCommonHeaderSize]))
    check.fault = SctpHeaderFault::BadVerificationTag;
  return check;
}

}  // namespace platform::rtc
