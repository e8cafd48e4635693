/*
 * Builds and checks the fixed-length echo messages. A request carries all that is needed to match
 * its answer, so parsing needs only the packet, its layout and the expected identifier. Parsing
 * first isolates the ICMP message and checks its length, then its checksum, then the identifier,
 * and only then reads the echoed fields. The checksum routine serves both directions.
 */
#include "native/icmp_echo.h"

#include <cstring>

namespace {

constexpr size_t kChecksumOffset = 2;
constexpr size_t kIdentifierOffset = 4;
constexpr size_t kSequenceOffset = 6;
constexpr size_t kSendTimeOffset = 8;
// The target fills bytes 16 to 19; bytes 20 to 23 stay zero in a request.
constexpr size_t kTargetOffset = 16;
constexpr size_t kIcmpHeaderLength = 8;

void putLittle16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t readLittle16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t readLittle32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

EchoReply verdict(EchoReplyVerdict v) { return EchoReply{v, 0, 0}; }

// The ICMP message of a reply, or the verdict that refuses the packet.
struct IcmpPart {
  // A view into the caller's packet, not a copy; empty when refusal is anything but kReply, which
  // here means accepted.
  std::span<const uint8_t> message;
  EchoReplyVerdict refusal = EchoReplyVerdict::kReply;
};

IcmpPart icmpPartOf(std::span<const uint8_t> packet, IcmpReplyLayout layout) {
  if (layout == IcmpReplyLayout::kIcmpOnly) {
    if (packet.size() < kIcmpHeaderLength) return {{}, EchoReplyVerdict::kTooShort};
    if (packet.size() != kEchoLength) return {{}, EchoReplyVerdict::kNotOurs};
    return {packet};
  }
  if (packet.empty()) return {{}, EchoReplyVerdict::kTooShort};
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, so the whole packet must be
  // 20 + 24 = 44 bytes long.
  const size_t headerLength = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (headerLength < kIpv4HeaderMinLength || packet.size() < headerLength + kIcmpHeaderLength) {
    return {{}, EchoReplyVerdict::kTooShort};
  }
  if (packet.size() != headerLength + kEchoLength) return {{}, EchoReplyVerdict::kNotOurs};
  if (internetChecksum(packet.first(headerLength)) != 0) return {{}, EchoReplyVerdict::kCorrupt};
  return {packet.subspan(headerLength)};
}

}  // namespace

uint16_t internetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    uint16_t word = 0;
    std::memcpy(&word, bytes.data() + i, 2);
    sum += word;
  }
  // An odd last byte is summed as if a zero byte followed it.
  if (i < bytes.size()) {
    uint16_t word = 0;
    std::memcpy(&word, bytes.data() + i, 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries have been folded back by now: 0xffff + 0x0001 = 0x10000 folds to 0x0001, and the
  // result is 0xfffe.
  return static_cast<uint16_t>(~sum);
}

EchoRequest buildEchoRequest(uint16_t identifier, uint8_t sequence, int64_t sendMs,
                             uint32_t targetAddress) {
  EchoRequest packet{};
  packet[0] = kIcmpEchoRequest;
  putLittle16(packet.data() + kIdentifierOffset, identifier);
  putLittle16(packet.data() + kSequenceOffset, sequence);
  const auto sendTime = static_cast<uint64_t>(sendMs);
  for (size_t byte = 0; byte < 8; ++byte) {
    packet[kSendTimeOffset + byte] = static_cast<uint8_t>(sendTime >> (8 * byte));
  }
  std::memcpy(packet.data() + kTargetOffset, &targetAddress, 4);
  // The checksum field is still zero here, as the sum requires. The result is copied in host
  // order, the order in which the words were read, so no byte swap is needed.
  const uint16_t checksum = internetChecksum(packet);
  std::memcpy(packet.data() + kChecksumOffset, &checksum, 2);
  return packet;
}

EchoReply parseEchoReply(std::span<const uint8_t> packet, IcmpReplyLayout layout,
                         uint16_t identifier) {
  const IcmpPart part = icmpPartOf(packet, layout);
  if (part.refusal != EchoReplyVerdict::kReply) return verdict(part.refusal);
  const uint8_t* icmp = part.message.data();
  if (internetChecksum(part.message) != 0) return verdict(EchoReplyVerdict::kCorrupt);
  if (readLittle16(icmp + kIdentifierOffset) != identifier) {
    return verdict(EchoReplyVerdict::kNotOurs);
  }
  EchoReply reply;
  reply.verdict = icmp[0] == kIcmpEchoReply     ? EchoReplyVerdict::kReply
                  : icmp[0] == kIcmpEchoRequest ? EchoReplyVerdict::kOwnRequest
                                                : EchoReplyVerdict::kNotReply;
  // The message is exactly 24 bytes at this point, so these fixed offsets stay inside it.
  reply.sendTimeLow = readLittle32(icmp + kSendTimeOffset);
  std::memcpy(&reply.targetAddress, icmp + kTargetOffset, 4);
  return reply;
}
