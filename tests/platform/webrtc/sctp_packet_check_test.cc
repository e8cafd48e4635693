/*
 * Checks how SCTP packets are judged well formed and how the packet link applies that judgement to
 * what arrives. Small builders make sealed packets, and cases() pairs good and damaged ones with
 * the expected fault. The same table is run through checkSctpPacket() directly and then through a
 * started link, where only faultless packets may reach the sink and the rest must raise the
 * malformed count. A last test drives the lower transport's state by hand to see when the link
 * passes packets and how it ends.
 */
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/webrtc/sctp_common_header.h"
#include "platform/webrtc/sctp_packet_link.h"
#include "tests/support/packet_recorder.h"
#include "tests/support/scripted_packet_transport.h"

namespace platform::rtc {
namespace {

using Packet = std::vector<uint8_t>;
using test::ScriptedPacketTransport;

constexpr uint8_t kData = 0, kInit = 1;

// Writes the checksum the way the SCTP stack does.
Packet sealed(Packet packet) {
  // The checksum in bytes 8 to 11 is computed with that field set to zero, so it is cleared first.
  // The packet must have at least those 12 bytes.
  std::memset(packet.data() + 8, 0, 4);
  const uint32_t checksum = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &checksum, 4);
  return packet;
}

// A packet of one chunk of the given type and `valueSize` bytes after the chunk header.
Packet sctpPacket(uint8_t chunkType, uint32_t tag, uint16_t sourcePort = 5000,
                  uint16_t destinationPort = 5000, size_t valueSize = 16) {
  // Ports and tag are written high byte first: port 5000 is 0x13 0x88. The chunk length counts its
  // own 4-byte header, so the default 16 value bytes give 20 in that field and a packet of 32
  // bytes.
  Packet p = {uint8_t(sourcePort >> 8),
              uint8_t(sourcePort),
              uint8_t(destinationPort >> 8),
              uint8_t(destinationPort),
              uint8_t(tag >> 24),
              uint8_t(tag >> 16),
              uint8_t(tag >> 8),
              uint8_t(tag),
              0,
              0,
              0,
              0,
              chunkType,
              0,
              uint8_t((4 + valueSize) >> 8),
              uint8_t(4 + valueSize)};
  for (size_t i = 0; i < valueSize; ++i) p.push_back(uint8_t(i * 7));
  return sealed(std::move(p));
}

// Changes the lowest bit of one byte and does not seal again, so the stored checksum no longer
// fits. `index` must lie inside the packet.
Packet flipped(Packet packet, size_t index) {
  packet[index] ^= 0x01;
  return packet;
}

Packet withChecksum(Packet packet, uint32_t checksum) {
  std::memcpy(packet.data() + 8, &checksum, 4);
  return packet;
}

struct Case {
  const char* name;
  Packet packet;
  SctpHeaderFault fault;
};

// The port and tag cases carry a valid checksum, so only the rule they are named for can refuse
// them. The flipped and zeroed ones are altered after sealing for the opposite reason.
std::vector<Case> cases() {
  const Packet data = sctpPacket(kData, 0x1234abcd);
  Packet headerOnly(data.begin(), data.begin() + kSctpCommonHeaderSize);
  // The 12-byte common header and 4-byte chunk header come on top of the value, which puts the
  // packet 16 bytes over the limit.
  Packet oversized = sctpPacket(kData, 0x1234abcd, 5000, 5000, kMaxSctpPacketSize);
  // An SRTP packet shares the transport in the sdes and none modes.
  Packet rtp = {0x80, 96, 0, 1, 0, 0, 0, 10, 0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6};
  return {
      {"data chunk", data, SctpHeaderFault::None},
      {"init with tag 0", sctpPacket(kInit, 0), SctpHeaderFault::None},
      {"other ports", sctpPacket(kData, 7, 5001, 5002), SctpHeaderFault::None},
      {"empty", {}, SctpHeaderFault::TooShort},
      {"common header without a chunk", sealed(headerOnly), SctpHeaderFault::TooShort},
      {"cut chunk header", Packet(data.begin(), data.begin() + 15), SctpHeaderFault::TooShort},
      {"longer than a datagram", sealed(oversized), SctpHeaderFault::TooLong},
      {"source port 0", sctpPacket(kData, 9, 0, 5000), SctpHeaderFault::ZeroPort},
      {"destination port 0", sctpPacket(kData, 9, 5000, 0), SctpHeaderFault::ZeroPort},
      {"one bit of a chunk flipped", flipped(data, 20), SctpHeaderFault::BadChecksum},
      {"one bit of the tag flipped", flipped(data, 5), SctpHeaderFault::BadChecksum},
      {"checksum left zero", withChecksum(data, 0), SctpHeaderFault::BadChecksum},
      {"rtp", rtp, SctpHeaderFault::BadChecksum},
      {"tag 0 without init", sctpPacket(kData, 0), SctpHeaderFault::BadVerificationTag},
      {"init with a tag", sctpPacket(kInit, 42), SctpHeaderFault::BadVerificationTag},
  };
}

TEST(SctpPacketCheck, TellsWellFormedPacketsFromMalformedOnes) {
  for (const Case& c : cases()) {
    const SctpHeaderCheck check = checkSctpPacket(c.packet.data(), c.packet.size());
    EXPECT_EQ(check.fault, c.fault) << c.name << ": " << sctpHeaderFaultName(check.fault);
  }
}

TEST(SctpPacketCheck, ReadsTheCommonHeader) {
  // Two different ports and a tag of four different bytes with the top bit set reveal swapped
  // fields, a wrong byte order or a sign error.
  const Packet packet = sctpPacket(kData, 0xfedcba98, 5000, 5001);
  const SctpHeaderCheck check = checkSctpPacket(packet.data(), packet.size());
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check.header.sourcePort, 5000);
  EXPECT_EQ(check.header.destinationPort, 5001);
  EXPECT_EQ(check.header.verificationTag, 0xfedcba98u);
}

// A link over a lower layer in the test's hand.
struct LinkFixture {
  explicit LinkFixture(TransportState lowerState = TransportState::Connected)
      : wire(std::make_shared<ScriptedPacketTransport>(&thread, lowerState)),
        link(SctpPacketLink::create(&thread, wire)) {
    // The sink is in place before start(), so the recorder also gets the state reported at the
    // start.
    link->setSink(received.sink());
    link->start();
  }
  // Runs stop() a second time when the test has already stopped the link.
  ~LinkFixture() { link->stop(); }

  // Declared first because the wire and the link are created with its address; it is destroyed
  // after this fixture has released them.
  EngineThread thread{"sctp-link-test"};
  std::shared_ptr<ScriptedPacketTransport> wire;
  std::shared_ptr<SctpPacketLink> link;
  test::PacketRecorder received;
};

TEST(SctpPacketLink, DropsAndCountsMalformedPacketsFromTheNetwork) {
  LinkFixture fixture;
  std::vector<Packet> expected;
  uint64_t malformed = 0;
  for (const Case& c : cases()) {
    fixture.wire->deliver(c.packet);
    if (c.fault == SctpHeaderFault::None)
      expected.push_back(c.packet);
    else
      ++malformed;
    // Read without waiting: the link must have judged the packet by the time deliver() returns.
    // Over the whole table the count reaches 12, and three packets pass.
    EXPECT_EQ(fixture.link->dropCounts().malformed, malformed) << c.name;
  }
  EXPECT_EQ(fixture.received.packets(), expected);
  EXPECT_EQ(fixture.link->dropCounts().unprotected, 0u);
}

TEST(SctpPacketLink, FollowsTheLowerStateAndUnregistersWhenStopped) {
  LinkFixture fixture(TransportState::Connecting);
  const Packet packet = sctpPacket(kData, 5);
  // Until the lower transport is connected the link is shut both ways: sending is refused and an
  // arriving packet is not passed up.
  EXPECT_FALSE(fixture.link->send(packet.data(), packet.size()));
  fixture.wire->deliver(packet);
  EXPECT_TRUE(fixture.received.packets().empty());

  fixture.wire->setState(TransportState::Connected);
  EXPECT_TRUE(fixture.link->send(packet.data(), packet.size()));
  // With no protection given to the link, the packet goes down byte for byte. Taking it here also
  // leaves the wire empty for the check after stop().
  EXPECT_EQ(fixture.wire->takeSent(), std::vector<Packet>{packet});
  fixture.wire->deliver(packet);
  EXPECT_EQ(fixture.received.packets().size(), 1u);

  fixture.link->stop();
  EXPECT_FALSE(fixture.wire->hasSink());
  EXPECT_EQ(fixture.link->state(), TransportState::Closed);
  EXPECT_FALSE(fixture.link->send(packet.data(), packet.size()));
  EXPECT_TRUE(fixture.wire->takeSent().empty());
  // The starting state, the change and the close are each reported once, although the lower
  // transport itself was never closed.
  EXPECT_EQ(fixture.received.states(),
            (std::vector<TransportState>{TransportState::Connecting, TransportState::Connected,
                                         TransportState::Closed}));
}

}  // namespace
}  // namespace platform::rtc
