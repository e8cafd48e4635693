#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// ICMP echo packets of the lastmile probe: 24-byte requests that carry their send time and the
// target's address, and the replies in the two layouts a socket may deliver them.
inline constexpr size_t kEchoLength = 24;
inline constexpr size_t kIpv4HeaderMinLength = 20;
inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpEchoRequest = 8;

using EchoRequest = std::array<uint8_t, kEchoLength>;

// RFC 1071 Internet checksum, summed in the byte order in which the words are stored; a packet
// whose checksum field holds it sums to 0.
uint16_t internetChecksum(std::span<const uint8_t> bytes);

// `targetAddress` in network order, as in in_addr.
EchoRequest buildEchoRequest(uint16_t identifier, uint8_t sequence, int64_t sendMs,
                             uint32_t targetAddress);

// A raw socket delivers the IPv4 header first; a datagram ICMP socket the ICMP message alone.
enum class IcmpReplyLayout { kWithIpHeader, kIcmpOnly };

enum class EchoReplyVerdict {
  kReply,       // an echo reply to one of our requests
  kNotReply,    // our request came back with another ICMP type
  kOwnRequest,  // our own request, seen by a raw socket on loopback
  kTooShort,    // not even a header
  kNotOurs,     // wrong length or identifier
  kCorrupt,     // a checksum does not match
};

struct EchoReply {
  EchoReplyVerdict verdict = EchoReplyVerdict::kTooShort;
  uint32_t sendTimeLow = 0;    // low 32 bits of the echoed send time
  uint32_t targetAddress = 0;  // the echoed target, network order
};

EchoReply parseEchoReply(std::span<const uint8_t> packet, IcmpReplyLayout layout,
                         uint16_t identifier);
