/*
 * Tests of the ICMP echo code and of the address and routing table readers, all on fixed input
 * without a socket. Packets are built from one valid IPv4 header and one valid echo reply, then
 * altered byte by byte. Where a change should be judged by its content, the checksum is computed
 * again; where it should count as corruption, the old checksum stays. The routing table tests feed
 * text in the column layout of the Linux route table.
 */
#include "native/icmp_echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/lastmile_address.h"
#include "tests/support/scripted_icmp.h"

namespace {

using lastmile_test::Bytes;

// Stands in the packets low byte first, as 0x34 0x12.
constexpr uint16_t kIdentifier = 0x1234;

// An IPv4 header from 127.0.0.2 to 127.0.0.1, total length 44, checksum filled in by hand.
const Bytes kIpHeader = {0x45, 0x00, 0x00, 0x2c, 0xab, 0xcd, 0x40, 0x00, 0x40, 0x01,
                         0x91, 0x00, 0x7f, 0x00, 0x00, 0x02, 0x7f, 0x00, 0x00, 0x01};
// The echo reply of identifier 0x1234, sequence 1, send time 0x19a00000100, target 127.0.0.2.
const Bytes kEchoReply = {0x00, 0x00, 0xb1, 0xe8, 0x34, 0x12, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
                          0x9a, 0x01, 0x00, 0x00, 0x7f, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};

Bytes withIpHeader(const Bytes& icmp) {
  Bytes packet = kIpHeader;
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

TEST(PingClientReply, RequestMatchesGoldenBytes) {
  // The send time has eight different bytes, so a wrong byte order shows in the golden bytes. It
  // is written low byte first, 08 07 up to 01, while the target address keeps network order, 7f 00
  // 00 01.
  const EchoRequest request =
      buildEchoRequest(kIdentifier, 1, 0x0102030405060708, lastmile_test::ipv4("127.0.0.1"));
  const Bytes golden = {0x08, 0x00, 0x2f, 0xdc, 0x34, 0x12, 0x01, 0x00, 0x08, 0x07, 0x06, 0x05,
                        0x04, 0x03, 0x02, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(request.begin(), request.end()), golden);
  // Summing a message together with its own correct checksum gives zero, which is also how a
  // receiver verifies it.
  EXPECT_EQ(internetChecksum(request), 0);
}

TEST(PingClientReply, ChecksumOfOddLengthPadsWithZero) {
  const Bytes odd = {0x01, 0x02, 0x03};
  const Bytes padded = {0x01, 0x02, 0x03, 0x00};
  EXPECT_EQ(internetChecksum(odd), internetChecksum(padded));
}

TEST(PingClientReply, ReadsBothLayouts) {
  for (const auto& [layout, packet] :
       {std::pair{IcmpReplyLayout::kWithIpHeader, withIpHeader(kEchoReply)},
        std::pair{IcmpReplyLayout::kIcmpOnly, kEchoReply}}) {
    const EchoReply reply = parseEchoReply(packet, layout, kIdentifier);
    EXPECT_EQ(reply.verdict, EchoReplyVerdict::kReply);
    // The send time 0x19a00000100 does not fit in 32 bits; its low half is 0x00000100.
    EXPECT_EQ(reply.sendTimeLow, 0x100u);
    EXPECT_EQ(reply.targetAddress, lastmile_test::ipv4("127.0.0.2"));
  }
}

TEST(PingClientReply, ReadsFieldsBehindIpOptions) {
  Bytes packet = kIpHeader;
  // Version 4 with a header length of 6 words, 24 bytes instead of 20. The total length below
  // becomes 24 + 24 = 48.
  packet[0] = 0x46;
  packet[3] = 48;
  packet.insert(packet.begin() + 20, {0x01, 0x01, 0x01, 0x00});  // no-operation options
  // Must follow the edits above, since it covers all 24 header bytes. The checksum field is at
  // offset 10.
  lastmile_test::setChecksum(packet, 0, 24, 10);
  packet.insert(packet.end(), kEchoReply.begin(), kEchoReply.end());
  const EchoReply reply = parseEchoReply(packet, IcmpReplyLayout::kWithIpHeader, kIdentifier);
  EXPECT_EQ(reply.verdict, EchoReplyVerdict::kReply);
  EXPECT_EQ(reply.targetAddress, lastmile_test::ipv4("127.0.0.2"));
}

struct RefusalCase {
  const char* name;
  IcmpReplyLayout layout;
  Bytes packet;
  EchoReplyVerdict verdict;
};

// Works on a copy and leaves the checksums as they were, so a change to a covered byte makes the
// packet corrupt.
Bytes changed(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// Computes the ICMP checksum again, so that the verdict comes from the type and not from a corrupt
// packet.
Bytes retyped(uint8_t type) {
  Bytes icmp = changed(kEchoReply, 0, type);
  lastmile_test::setChecksum(icmp, 0, icmp.size(), 2);
  return withIpHeader(icmp);
}

TEST(PingClientReply, RefusesShortForeignAndCorruptReplies) {
  const auto raw = IcmpReplyLayout::kWithIpHeader;
  const auto bare = IcmpReplyLayout::kIcmpOnly;
  const Bytes full = withIpHeader(kEchoReply);
  // Byte 4 is the low byte of the identifier, which turns 0x1234 into 0x1235. The new checksum
  // keeps the packet from counting as corrupt.
  Bytes foreignId = changed(kEchoReply, 4, 0x35);
  lastmile_test::setChecksum(foreignId, 0, foreignId.size(), 2);
  // The low four bits of the first byte give the header length in 32-bit words: 0x44 means 16
  // bytes, under the minimum of 20, and 0x4f means 60, more than the packet's 44. A bare reply
  // starts with 0x00, so read as raw it has a header length of 0. Offset 20 + 9 falls in the send
  // time behind the IP header, and offset 8 is the time to live.
  const std::vector<RefusalCase> cases = {
      {"empty", raw, {}, EchoReplyVerdict::kTooShort},
      {"header length below 5", raw, changed(full, 0, 0x44), EchoReplyVerdict::kTooShort},
      {"header only", raw, kIpHeader, EchoReplyVerdict::kTooShort},
      {"header length beyond the packet", raw, changed(full, 0, 0x4f), EchoReplyVerdict::kTooShort},
      {"bare, shorter than an ICMP header", bare, Bytes(7, 0), EchoReplyVerdict::kTooShort},
      {"one byte short", raw, Bytes(full.begin(), full.end() - 1), EchoReplyVerdict::kNotOurs},
      {"bare, wrong length", bare, Bytes(kEchoReply.begin(), kEchoReply.end() - 4),
       EchoReplyVerdict::kNotOurs},
      {"bare packet read as raw", raw, kEchoReply, EchoReplyVerdict::kTooShort},
      {"foreign identifier", bare, foreignId, EchoReplyVerdict::kNotOurs},
      {"corrupt ICMP checksum", raw, changed(full, 20 + 9, 0x02), EchoReplyVerdict::kCorrupt},
      {"corrupt IP checksum", raw, changed(full, 8, 0x3f), EchoReplyVerdict::kCorrupt},
      {"bare, corrupt", bare, changed(kEchoReply, 17, 1), EchoReplyVerdict::kCorrupt},
      {"own request", raw, retyped(kIcmpEchoRequest), EchoReplyVerdict::kOwnRequest},
      {"other type", raw, retyped(3), EchoReplyVerdict::kNotReply},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseEchoReply(c.packet, c.layout, kIdentifier).verdict, c.verdict) << c.name;
  }
}

TEST(LastmileGateway, AddressRules) {
  struct Case {
    const char* text;
    bool dotted;
    const char* normalized;
  };
  const std::vector<Case> cases = {
      {"192.168.1.1", true, "192.168.1.1"},
      {"1..2.", true, "1..2."},
      {"1234.5.6.7", true, "1234.5.6.7"},
      {"0.0.0.0", false, ""},
      {"", false, ""},
      {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"1.2.3.a", false, ""},
      {"fe80::1%en0", false, "fe80::1"},
      {"2001:db8::1", false, "2001:db8::1"},
      {"host.example", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDottedIPv4(c.text), c.dotted) << c.text;
    EXPECT_EQ(NormalizeAddress(c.text), c.normalized) << c.text;
  }
}

using lastmile_test::kRouteTableHeader;

TEST(LastmileGateway, DefaultRoutesInTableOrder) {
  // Addresses are hex with the first octet in the lowest byte: 0101A8C0 reads as C0.A8.01.01,
  // 192.168.1.1. A route counts when its destination is zero and its flags hold both up (1) and
  // gateway (2), so 0003 passes and 0002 and 0001 do not. The last row is malformed and must be
  // skipped without losing the others.
  const std::string table =
      std::string(kRouteTableHeader) +
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"   // 192.168.1.1
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"   // on-link subnet
      "wlan0\t00000000\t0200007F\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"  // 127.0.0.2
      "eth1\t00000000\t0300007F\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"     // down
      "eth2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // no gateway
      "eth3\t0000000A\t0400007F\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"     // not default
      "bad\tzz\t0400007F\t0003\n";
  EXPECT_EQ(ParseDefaultGateways(table), (std::vector<std::string>{"192.168.1.1", "127.0.0.2"}));
}

TEST(LastmileGateway, UnreadableOrEmptyTableGivesNoGateway) {
  EXPECT_TRUE(GetDefaultGateways("/nonexistent/route").empty());
  EXPECT_TRUE(ParseDefaultGateways("").empty());
  EXPECT_TRUE(ParseDefaultGateways(kRouteTableHeader).empty());
  // Without the column line the first route is not read as one.
  EXPECT_TRUE(ParseDefaultGateways("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000").empty());
}

}  // namespace
