/*
 * Checks packet classification, the simulated transport and the network settings of the connection
 * factory. The transport tests run named endpoints on an engine thread and wait for packets and
 * states to arrive through their sinks. The settings test changes the process-wide default around
 * the making of two factories, so the order of its calls decides what each factory holds.
 */
#include "platform/webrtc/packet_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/simulated_packet_transport.h"
#include "tests/support/wait.h"

namespace platform::rtc {
namespace {

TEST(PacketTransport, ClassifiesByFirstByte) {
  struct Case {
    std::vector<uint8_t> packet;
    PacketClass expected;
  };
  // Pairs on either side of each boundary: 0 to 3 is STUN, 20 to 63 DTLS, 128 to 191 RTP, and the
  // gaps between are Unknown. An empty packet has no first byte and is Unknown too.
  const Case cases[] = {
      {{}, PacketClass::Unknown},    {{0x00, 0x01}, PacketClass::Stun},
      {{0x03}, PacketClass::Stun},   {{0x04}, PacketClass::Unknown},
      {{19}, PacketClass::Unknown},  {{20, 0xfe}, PacketClass::Dtls},
      {{63}, PacketClass::Dtls},     {{64}, PacketClass::Unknown},
      {{127}, PacketClass::Unknown}, {{0x80, 0x60}, PacketClass::Rtp},
      {{191}, PacketClass::Rtp},     {{192}, PacketClass::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyPacket(c.packet.data(), c.packet.size()), c.expected)
        << "first byte " << (c.packet.empty() ? -1 : int(c.packet[0]));
}

// Collects what a transport reports. Packets arrive on another thread than the one the test reads
// from, so the list is guarded by the mutex, while the state is atomic and needs no lock.
class Received {
 public:
  PacketTransport::Sink sink() {
    return {[this](std::vector<uint8_t> packet, int64_t) {
              std::lock_guard<std::mutex> lock(mutex_);
              packets_.push_back(std::move(packet));
            },
            [this](TransportState state) { lastState_ = state; }};
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  // Throws if nothing has arrived, so wait for count() to become nonzero first.
  std::vector<uint8_t> first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.at(0);
  }
  std::atomic<TransportState> lastState_{TransportState::New};

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
};

TEST(SimulatedPacketTransport, CarriesDatagramsBothWaysAndNothingAfterItsSinkIsGone) {
  EngineThread thread("sim-test");
  auto a = SimulatedPacketTransport::create(&thread, "sim-a", "sim-b");
  auto b = SimulatedPacketTransport::create(&thread, "sim-b", "sim-a");
  Received atA, atB;
  a->setSink(atA.sink());
  b->setSink(atB.sink());
  a->start();
  b->start();
  ASSERT_TRUE(test::waitUntil([&] { return atB.lastState_ == TransportState::Connected; }));

  const uint8_t hello[] = {0x80, 1, 2, 3};
  ASSERT_TRUE(a->send(hello, sizeof hello));
  // Only two bytes go this way, so the sizes checked below tell the two directions apart.
  ASSERT_TRUE(b->send(hello, 2));
  ASSERT_TRUE(test::waitUntil([&] { return atB.count() == 1 && atA.count() == 1; }));
  EXPECT_EQ(atB.first(), std::vector<uint8_t>(hello, hello + 4));
  EXPECT_EQ(atA.first().size(), 2u);

  // A marker to a third endpoint, sent after the packet to b on the same serial network and
  // engine threads, arrives after b's packet would have.
  auto c = SimulatedPacketTransport::create(&thread, "sim-c", "sim-a");
  Received atC;
  c->setSink(atC.sink());
  c->start();
  b->setSink({});
  ASSERT_TRUE(a->send(hello, sizeof hello));
  // The name "sim-a" is still held by a, so the marker's sender needs another. Its packet reaches
  // c although c names "sim-a" as its peer: delivery follows the sender's peer name.
  auto toC = SimulatedPacketTransport::create(&thread, "sim-a2", "sim-c");
  toC->start();
  ASSERT_TRUE(toC->send(hello, sizeof hello));
  ASSERT_TRUE(test::waitUntil([&] { return atC.count() == 1; }));
  // Still the one packet from before the sink was removed.
  EXPECT_EQ(atB.count(), 1u);

  b->stop();
  EXPECT_EQ(b->state(), TransportState::Closed);
  EXPECT_FALSE(b->send(hello, sizeof hello));
}

// Both endpoints ask for the same name. The one started first keeps it and connects; the other
// ends up Failed and refuses to send.
TEST(SimulatedPacketTransport, FailsWhenItsNameIsTaken) {
  EngineThread thread("sim-test");
  auto first = SimulatedPacketTransport::create(&thread, "sim-taken", "x");
  auto second = SimulatedPacketTransport::create(&thread, "sim-taken", "x");
  first->start();
  second->start();
  EXPECT_EQ(first->state(), TransportState::Connected);
  EXPECT_EQ(second->state(), TransportState::Failed);
  const uint8_t byte = 0;
  EXPECT_FALSE(second->send(&byte, 1));
}

}  // namespace
}  // namespace platform::rtc

// A factory takes the process-wide network when it is made; its own override and later
// changes of the default stay apart.
TEST(PacketNetworkSettings, FactoryTakesTheDefaultWhenMadeAndKeepsItsOverride) {
  using platform::rtc::PacketNetwork;
  const auto saved = platform::rtc::packetNetworkSettings();
  platform::rtc::PacketNetworkSettings udp;
  udp.network = PacketNetwork::Udp;
  udp.udpPortMin = 40000;
  udp.udpPortMax = 40100;
  platform::rtc::setPacketNetworkSettings(udp);
  RTCPeerConnectionFactory madeOnUdp;
  // The default is put back before the second factory is made and before any check, so madeAfter
  // gets the saved settings and a failed expectation leaves nothing changed for other tests.
  platform::rtc::setPacketNetworkSettings(saved);
  RTCPeerConnectionFactory madeAfter;

  EXPECT_EQ(PacketNetwork::Udp, madeOnUdp.packetNetworkSettings().network);
  EXPECT_EQ(40000, madeOnUdp.packetNetworkSettings().udpPortMin);
  EXPECT_EQ(saved.network, madeAfter.packetNetworkSettings().network);

  // An override on one factory must not leak into the process-wide default, which the last check
  // reads again.
  madeAfter.setPacketNetworkSettings(udp);
  EXPECT_EQ(PacketNetwork::Udp, madeAfter.packetNetworkSettings().network);
  EXPECT_EQ(saved.network, platform::rtc::packetNetworkSettings().network);
}
