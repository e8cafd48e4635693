/*
 * Stacks an SRTP layer on a packet transport, sends plain RTP and RTCP through it and compares
 * what the other end receives, or what it drops and counts as replayed, forged or malformed. Many
 * tests use scripted lower transports: what one side sent is taken off its wire and delivered to
 * the other by hand, so it can be altered, repeated or held back in between. Others run over a
 * simulated network, where arrival has to be waited for, once with keys from a DTLS handshake.
 * Both sides must be keyed before packets pass, each with the other's sending key as its receiving
 * key.
 */
#include "platform/webrtc/srtp_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <numeric>
#include <string>

#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/sdes_crypto.h"
#include "platform/webrtc/simulated_packet_transport.h"
#include "tests/support/packet_recorder.h"
#include "tests/support/scripted_packet_transport.h"
#include "tests/support/wait.h"

namespace platform::rtc {
namespace {

using test::ScriptedPacketTransport;
using Packet = std::vector<uint8_t>;

// A 12-byte header, then a payload counting up from the low byte of the sequence number, so that
// packets with neighbouring numbers differ in content too. For sequence 300 the header holds 1 and
// 44, and the payload starts 44, 45. With the default payload a packet is 112 bytes long.
Packet rtpPacket(uint16_t sequence, uint32_t ssrc = 0x11223344, size_t payload = 100) {
  Packet p = {0x80,
              96,
              uint8_t(sequence >> 8),
              uint8_t(sequence),
              0,
              0,
              0x10,
              0,
              uint8_t(ssrc >> 24),
              uint8_t(ssrc >> 16),
              uint8_t(ssrc >> 8),
              uint8_t(ssrc)};
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(sequence + i));
  return p;
}

// A sender report: RTCP packet type 200 where RTP has its marker bit and payload type.
Packet rtcpPacket(uint32_t ssrc = 0x11223344) {
  // The RTCP length field counts 32-bit words less one: 6 means 7 words, or 28 bytes, which are
  // the 8 here and the 20 appended below.
  Packet p = {0x80,         200, 0, 6, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
              uint8_t(ssrc)};
  for (uint8_t i = 0; i < 20; ++i) p.push_back(i);
  return p;
}

// Master key and salt in one run of bytes counting up from first, so different starting values
// give different keys.
std::vector<uint8_t> keySalt(uint8_t first) {
  std::vector<uint8_t> bytes(kSrtpKeySaltLength);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

using Received = test::PacketRecorder;

// Two SRTP layers over lower layers that the test carries packets between, so that it can
// look at, alter, repeat or drop what is on the wire.
struct SrtpPair {
  // Declared first and so destroyed last, after the wires and layers that were given a pointer to
  // it.
  EngineThread thread{"srtp-test"};
  // Before the layers, so that a state report they have posted never outlives its receiver.
  Received atA, atB;
  std::shared_ptr<ScriptedPacketTransport> wireA =
      std::make_shared<ScriptedPacketTransport>(&thread);
  std::shared_ptr<ScriptedPacketTransport> wireB =
      std::make_shared<ScriptedPacketTransport>(&thread);
  // The layers are built from the wires, so they have to be declared after them.
  std::shared_ptr<SrtpTransport> a = SrtpTransport::create(&thread, wireA);
  std::shared_ptr<SrtpTransport> b = SrtpTransport::create(&thread, wireB);

  SrtpPair() {
    a->setSink(atA.sink());
    b->setSink(atB.sink());
  }
  // The order is sending key, then receiving key, so b gets a's two keys swapped. A failed ASSERT
  // returns from this function only; the calling test runs on.
  void key() {
    ASSERT_TRUE(a->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(1), keySalt(2)}));
    ASSERT_TRUE(b->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(2), keySalt(1)}));
  }
  // What a sent, as it went onto the wire.
  Packet sentByA(const Packet& plain) {
    // Each send must put exactly one packet on the wire. The packet is taken off there and reaches
    // b only if the test delivers it. An empty packet comes back if nothing was sent.
    EXPECT_TRUE(a->send(plain.data(), plain.size()));
    auto sent = wireA->takeSent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Packet{} : sent[0];
  }
};

TEST(SrtpTransport, CarriesRtpAndRtcpBothWaysInEachMode) {
  // Both sides of a handshake hold the same exported keys; each knows whether it was the client.
  const auto exported = [](std::string profile, bool isClient) {
    DtlsSrtpKeys keys;
    keys.profile = std::move(profile);
    keys.isClient = isClient;
    // The client and server halves hold different bytes, so a side that picked the wrong half
    // could not authenticate what the other sent.
    keys.clientWriteKey = Packet(kSrtpMasterKeyLength, 0xc1);
    keys.serverWriteKey = Packet(kSrtpMasterKeyLength, 0x51);
    keys.clientWriteSalt = Packet(kSrtpMasterSaltLength, 0xc2);
    keys.serverWriteSalt = Packet(kSrtpMasterSaltLength, 0x52);
    return keys;
  };
  // A profile without a counterpart here gives no keys at all, rather than falling back to another
  // one.
  EXPECT_FALSE(srtpKeysFromDtls(exported("SRTP_AEAD_AES_128_GCM", true)));
  auto sdesA = parseSdesCrypto("0 AES_CM_128_HMAC_SHA1_80 inline:" + sdesInlineKey(keySalt(3)));
  auto sdesB = parseSdesCrypto("0 AES_CM_128_HMAC_SHA1_80 inline:" + sdesInlineKey(keySalt(4)));
  ASSERT_TRUE(sdesA && sdesB);
  struct Case {
    std::string name;
    std::function<void(SrtpTransport& a, SrtpTransport& b)> key;
    size_t rtpGrowth, rtcpGrowth;  // tag, and for SRTCP its index word too
  };
  const auto dtls = [&](const std::string& profile) {
    // The profile is copied into the returned function, which outlives the argument; exported
    // lives as long as the test and can be held by reference.
    return [&exported, profile](SrtpTransport& a, SrtpTransport& b) {
      ASSERT_TRUE(a.setKeys(*srtpKeysFromDtls(exported(profile, true))));
      ASSERT_TRUE(b.setKeys(*srtpKeysFromDtls(exported(profile, false))));
    };
  };
  // The 112-byte RTP packet becomes 122 bytes with the 80-bit tag and 116 with the 32-bit one. The
  // 28-byte report becomes 42 in both, by a 10-byte tag and a 4-byte index, since the 32-bit
  // profile shortens the tag of RTP only.
  const Case cases[] = {
      {"dtls, 80-bit tag", dtls("SRTP_AES128_CM_SHA1_80"), 10, 14},
      {"dtls, 32-bit tag", dtls("SRTP_AES128_CM_SHA1_32"), 4, 14},
      {"sdes",
       [&](SrtpTransport& a, SrtpTransport& b) {
         // Each side passes its own crypto line first and the peer's second, which mirrors the
         // keys.
         ASSERT_TRUE(a.setKeys(*sdesSrtpKeys(*sdesA, *sdesB)));
         ASSERT_TRUE(b.setKeys(*sdesSrtpKeys(*sdesB, *sdesA)));
       },
       10, 14},
      {"none",
       [](SrtpTransport& a, SrtpTransport& b) {
         a.setUnencrypted();
         b.setUnencrypted();
       },
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SrtpPair pair;
    c.key(*pair.a, *pair.b);
    // The wires are already connected, so keying alone is enough to bring the layer up.
    ASSERT_EQ(pair.a->state(), TransportState::Connected);
    const bool encrypted = c.rtpGrowth > 0;
    for (const Packet& plain : {rtpPacket(1), rtcpPacket()}) {
      const bool rtcp = plain[1] == 200;
      Packet wire = pair.sentByA(plain);
      EXPECT_EQ(wire.size(), plain.size() + (rtcp ? c.rtcpGrowth : c.rtpGrowth));
      EXPECT_EQ(wire == plain, !encrypted);
      pair.wireB->deliver(wire);

      // The same packet goes back the other way, with the same SSRC and sequence number; the
      // directions must not disturb each other.
      ASSERT_TRUE(pair.b->send(plain.data(), plain.size()));
      for (auto& packet : pair.wireB->takeSent()) pair.wireA->deliver(packet);
    }
    const std::vector<Packet> expected = {rtpPacket(1), rtcpPacket()};
    EXPECT_EQ(pair.atB.packets(), expected);
    EXPECT_EQ(pair.atA.packets(), expected);
  }
}

TEST(SrtpTransport, StacksOnTheSimulatedNetwork) {
  EngineThread thread("srtp-sim");
  Received atB;
  auto lowerA = SimulatedPacketTransport::create(&thread, "srtp-sim-a", "srtp-sim-b");
  auto lowerB = SimulatedPacketTransport::create(&thread, "srtp-sim-b", "srtp-sim-a");
  auto a = SrtpTransport::create(&thread, lowerA);
  auto b = SrtpTransport::create(&thread, lowerB);
  b->setSink(atB.sink());
  ASSERT_TRUE(a->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(1), keySalt(2)}));
  ASSERT_TRUE(b->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(2), keySalt(1)}));
  // Started last, when the sink and the keys are in place, so no state change or packet comes too
  // early.
  lowerA->start();
  lowerB->start();
  ASSERT_TRUE(test::waitUntil([&] {
    auto states = atB.states();
    return !states.empty() && states.back() == TransportState::Connected;
  }));
  // No sink is set on a, so its state is polled directly.
  ASSERT_TRUE(test::waitUntil([&] { return a->state() == TransportState::Connected; }));
  for (uint16_t seq = 1; seq <= 20; ++seq) {
    Packet packet = rtpPacket(seq);
    ASSERT_TRUE(a->send(packet.data(), packet.size()));
  }
  ASSERT_TRUE(test::waitUntil([&] { return atB.packets().size() == 20; }));
  EXPECT_EQ(atB.packets().back(), rtpPacket(20));
  a->stop();
  b->stop();
  lowerA->stop();
  lowerB->stop();
}

// SRTP beside DTLS on one lower transport, keyed by what the handshake exported.
struct DtlsKeyedSide {
  // Declared before the layers, so that it outlives the one that reports into it.
  Received above;
  std::shared_ptr<SimulatedPacketTransport> lower;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SrtpTransport> srtp;

  // The members are initialised in order, each from the one before. DTLS accepts the peer by the
  // fingerprint of its certificate, so each side needs the other's certificate up front. SRTP sits
  // on the RTP side that DTLS offers, not on the lower transport itself, as both share its
  // packets.
  DtlsKeyedSide(EngineThread* thread, const std::string& local, const std::string& remote,
                const std::shared_ptr<const DtlsCertificate>& own,
                const std::shared_ptr<const DtlsCertificate>& peer, DtlsRole role)
      : lower(SimulatedPacketTransport::create(thread, local, remote)),
        dtls(DtlsTransport::create(thread, lower, own, {role, peer->fingerprint()})),
        srtp(SrtpTransport::create(thread, dtls->rtpTransport())) {
    srtp->setSink(above.sink());
  }
  // Stops from the top down, so that no layer is still running on a transport that has already
  // stopped.
  ~DtlsKeyedSide() {
    srtp->stop();
    dtls->stop();
    lower->stop();
  }
  // The keys come out of the handshake, hence the wait. Returns false if it times out, if nothing
  // was exported, or if the keys are refused.
  bool keyOnceConnected() {
    if (!test::waitUntil([&] { return dtls->state() == TransportState::Connected; })) return false;
    auto exported = dtls->srtpKeys();
    auto keys = exported ? srtpKeysFromDtls(*exported) : std::nullopt;
    return keys && srtp->setKeys(*keys);
  }
};

TEST(SrtpTransport, KeyedByADtlsHandshakeCarriesRtpAndRtcpBothWays) {
  EngineThread thread("srtp-dtls");
  const auto clientCertificate = DtlsCertificate::generate();
  const auto serverCertificate = DtlsCertificate::generate();
  DtlsKeyedSide client(&thread, "srtp-dtls-client", "srtp-dtls-server", clientCertificate,
                       serverCertificate, DtlsRole::Client);
  DtlsKeyedSide server(&thread, "srtp-dtls-server", "srtp-dtls-client", serverCertificate,
                       clientCertificate, DtlsRole::Server);
  server.lower->start();
  client.lower->start();
  server.dtls->start();
  client.dtls->start();
  // Both sides are keyed before the first send, because an unkeyed layer neither sends nor passes
  // packets up.
  ASSERT_TRUE(client.keyOnceConnected());
  ASSERT_TRUE(server.keyOnceConnected());

  const std::vector<Packet> sent = {rtpPacket(1), rtcpPacket(), rtpPacket(2)};
  for (const auto& packet : sent) {
    ASSERT_TRUE(client.srtp->send(packet.data(), packet.size()));
    ASSERT_TRUE(server.srtp->send(packet.data(), packet.size()));
  }
  ASSERT_TRUE(test::waitUntil(
      [&] { return client.above.packets().size() == 3 && server.above.packets().size() == 3; }));
  EXPECT_EQ(client.above.packets(), sent);
  EXPECT_EQ(server.above.packets(), sent);
  EXPECT_EQ(server.srtp->dropCounts().forged, 0u);
}

TEST(SrtpTransport, DropsAndCountsReplayedPackets) {
  SrtpPair pair;
  pair.key();
  Packet first = pair.sentByA(rtpPacket(1));
  Packet report = pair.sentByA(rtcpPacket());
  pair.wireB->deliver(first);
  pair.wireB->deliver(report);
  // These are the very bytes delivered before. RTP and RTCP are each caught once, which makes the
  // two replays.
  pair.wireB->deliver(first);
  pair.wireB->deliver(report);
  EXPECT_EQ(pair.atB.packets().size(), 2u);
  EXPECT_EQ(pair.b->dropCounts().replayed, 2u);

  // Far behind the newest packet, outside the replay window: refused though never seen.
  Packet old = pair.sentByA(rtpPacket(2));
  // Packet 2 was protected in its turn and then held back, while 3 to 299 are sent and never
  // delivered. b sees 1, then 300, then 2, which is 298 behind the newest.
  for (uint16_t seq = 3; seq < 300; ++seq) pair.sentByA(rtpPacket(seq));
  pair.wireB->deliver(pair.sentByA(rtpPacket(300)));
  pair.wireB->deliver(old);
  EXPECT_EQ(pair.atB.packets().size(), 3u);
  EXPECT_EQ(pair.b->dropCounts().replayed, 3u);
  EXPECT_EQ(pair.b->dropCounts().forged, 0u);
}

TEST(SrtpTransport, DropsAndCountsAlteredPackets) {
  struct Case {
    std::string name;
    Packet plain;
    std::function<void(Packet&)> alter;
  };
  // Offsets refer to the protected packet. Byte 20 is past the 12-byte header, byte 3 is the low
  // byte of the sequence number, so 1 becomes 3, and byte 11 ends the SSRC. Cutting 10 bytes
  // removes the whole tag, and the end of the payload is then taken for one. In the report the
  // last 10 bytes are the tag, so size minus 11 is the last byte of the index.
  const Case cases[] = {
      {"rtp payload", rtpPacket(1), [](Packet& p) { p[20] ^= 1; }},
      {"rtp tag", rtpPacket(1), [](Packet& p) { p.back() ^= 0x80; }},
      {"rtp sequence number", rtpPacket(1), [](Packet& p) { p[3] ^= 2; }},
      {"rtp ssrc", rtpPacket(1), [](Packet& p) { p[11] ^= 1; }},
      {"rtp tag cut off", rtpPacket(1), [](Packet& p) { p.resize(p.size() - 10); }},
      {"rtcp payload", rtcpPacket(), [](Packet& p) { p[12] ^= 1; }},
      {"rtcp index", rtcpPacket(), [](Packet& p) { p[p.size() - 11] ^= 1; }},
      {"rtcp tag", rtcpPacket(), [](Packet& p) { p.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, so that the count starts at zero and no earlier packet affects the
    // replay check.
    SrtpPair pair;
    pair.key();
    Packet wire = pair.sentByA(c.plain);
    c.alter(wire);
    pair.wireB->deliver(wire);
    EXPECT_TRUE(pair.atB.packets().empty());
    EXPECT_EQ(pair.b->dropCounts().forged, 1u);
  }
}

TEST(SrtpTransport, RefusesPacketsUnderAnotherKey) {
  SrtpPair pair;
  ASSERT_TRUE(pair.a->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(1), keySalt(2)}));
  // a sends under key 1 while b expects 9, so both packets fail authentication. The direction from
  // b to a would match, but is not used.
  ASSERT_TRUE(pair.b->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(2), keySalt(9)}));
  pair.wireB->deliver(pair.sentByA(rtpPacket(1)));
  pair.wireB->deliver(pair.sentByA(rtcpPacket()));
  EXPECT_TRUE(pair.atB.packets().empty());
  EXPECT_EQ(pair.b->dropCounts().forged, 2u);
}

TEST(SrtpTransport, LeavesOtherPacketsAloneAndCountsTruncatedOnes) {
  SrtpPair pair;
  pair.key();
  // RTP and RTCP have version 2 in the top two bits, so their first byte lies between 128 and 191.
  // Packets starting with 22 or 0 and empty ones are ignored without being counted.
  pair.wireB->deliver({22, 0xfe, 0xfd, 0, 0});  // DTLS
  pair.wireB->deliver({0, 1, 0, 0});            // STUN
  pair.wireB->deliver({});
  EXPECT_EQ(pair.b->dropCounts().malformed, 0u);
  pair.wireB->deliver({0x80, 96, 0, 1, 0});  // shorter than an RTP header
  pair.wireB->deliver({0x80, 200, 0, 1});    // shorter than an RTCP header
  pair.wireB->deliver(Packet(70000, 0x80));  // longer than any datagram
  EXPECT_EQ(pair.b->dropCounts().malformed, 3u);
  EXPECT_TRUE(pair.atB.packets().empty());

  // At 13 bytes this is longer than an RTP header, so it is refused for its first byte and not for
  // its length.
  const Packet notRtp = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(pair.a->send(notRtp.data(), notRtp.size()));
  EXPECT_FALSE(pair.a->send(notRtp.data(), 0));
  EXPECT_TRUE(pair.wireA->takeSent().empty());
}

TEST(SrtpTransport, SendsAndReceivesNothingUntilKeyed) {
  SrtpPair pair;
  // The wire is connected, yet without keys the layer does not report more than Connecting.
  EXPECT_EQ(pair.a->state(), TransportState::Connecting);
  Packet packet = rtpPacket(1);
  EXPECT_FALSE(pair.a->send(packet.data(), packet.size()));
  EXPECT_TRUE(pair.wireA->takeSent().empty());
  pair.wireA->deliver(packet);
  EXPECT_TRUE(pair.atA.packets().empty());

  // A receiving key of three bytes has the wrong length. The refusal is more than a false result:
  // the layer goes to Failed and still sends nothing.
  EXPECT_FALSE(pair.a->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(1), {1, 2, 3}}));
  EXPECT_EQ(pair.a->state(), TransportState::Failed);
  EXPECT_FALSE(pair.a->send(packet.data(), packet.size()));
}

TEST(SrtpTransport, FollowsTheLowerLayerAndUnregistersWhenStopped) {
  EngineThread thread("srtp-state");
  Received above;
  auto wire = std::make_shared<ScriptedPacketTransport>(&thread, TransportState::New);
  auto srtp = SrtpTransport::create(&thread, wire);
  srtp->setSink(above.sink());
  // Counts as keying, so from here on the state depends on the wire alone.
  srtp->setUnencrypted();
  EXPECT_EQ(srtp->state(), TransportState::New);
  wire->setState(TransportState::Connecting);
  wire->setState(TransportState::Connected);
  wire->setState(TransportState::Failed);
  // Waits for an empty task on the engine thread, by which time the reports posted before it have
  // run.
  thread.invoke([] {});  // the layer reports its states through the engine thread
  // New is missing because the layer was in that state from the start and only changes are
  // reported.
  const std::vector<TransportState> expected = {TransportState::Connecting,
                                                TransportState::Connected, TransportState::Failed};
  EXPECT_EQ(above.states(), expected);

  ASSERT_TRUE(wire->hasSink());
  // Stopping takes the layer's sink off the wire, which lives on and must not call into a stopped
  // layer.
  srtp->stop();
  EXPECT_EQ(srtp->state(), TransportState::Closed);
  EXPECT_FALSE(wire->hasSink());
}

}  // namespace
}  // namespace platform::rtc
