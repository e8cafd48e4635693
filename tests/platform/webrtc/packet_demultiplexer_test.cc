/*
 * Drives the packet demultiplexer in two settings. The first tests put it over a scripted lower
 * layer and check how it splits packets by first byte, passes on state changes, and behaves around
 * start and stop. The later ones build a full stack on each of two sides, with SRTP on one route
 * and the SCTP link on the other, and join them through a lossy simulated network. Media and
 * messages then cross both ways at once, and each side checks that what arrived is intact and
 * reached the right layer.
 */
#include "platform/webrtc/packet_demultiplexer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/data_channel.h"
#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/sctp_packet_link.h"
#include "platform/webrtc/sdes_crypto.h"
#include "platform/webrtc/simulated_packet_transport.h"
#include "platform/webrtc/srtp_transport.h"
#include "tests/support/data_channel_link.h"
#include "tests/support/packet_recorder.h"
#include "tests/support/scripted_packet_transport.h"
#include "tests/support/wait.h"

namespace platform::rtc {
namespace {

using namespace std::chrono_literals;
using test::PacketRecorder;
using test::ScriptedPacketTransport;
using Packet = std::vector<uint8_t>;

// A demultiplexer over a lower layer under the test's hand, with a recorder on each route.
struct ScriptedDemux {
  // The thread comes first because the lower layer and the demultiplexer are built on its address.
  // Members are destroyed in reverse order, so it also goes last, after the recorders and the
  // transports.
  EngineThread thread{"demux-test"};
  PacketRecorder atRtp, atSctp;
  std::shared_ptr<ScriptedPacketTransport> lower;
  std::shared_ptr<PacketDemultiplexer> demux;
  std::shared_ptr<PacketTransport> rtp, sctp;

  explicit ScriptedDemux(TransportState lowerState = TransportState::Connected)
      : lower(std::make_shared<ScriptedPacketTransport>(&thread, lowerState)),
        demux(PacketDemultiplexer::create(&thread, lower)),
        rtp(demux->rtpTransport()),
        sctp(demux->sctpTransport()) {
    // Both recorders are attached before start(), so they miss nothing. The tests expect the state
    // the lower layer was made with as the first recorded entry.
    rtp->setSink(atRtp.sink());
    sctp->setSink(atSctp.sink());
    demux->start();
  }
};

// Bare 12-byte headers, enough for routing. The first byte of kRtp is 128, in the RTP range. kSctp
// opens with source port 5000, which is 0x1388, so its first byte is 19.
const Packet kRtp = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
const Packet kSctp = {0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(Demux, RoutesEachPacketByItsFirstByte) {
  struct Case {
    uint8_t first;
    PacketRoute route;
  };
  // The values sit on both sides of each boundary: up to 3 is dropped, 4 to 127 goes to SCTP, 128
  // to 191 to RTP, and 192 upwards to SCTP again. Values such as 20 and 63, which classifyPacket
  // calls DTLS, also belong to SCTP here.
  const Case cases[] = {
      {0, PacketRoute::Dropped}, {1, PacketRoute::Dropped}, {3, PacketRoute::Dropped},
      {4, PacketRoute::Sctp},    {0x13, PacketRoute::Sctp}, {20, PacketRoute::Sctp},
      {22, PacketRoute::Sctp},   {63, PacketRoute::Sctp},   {64, PacketRoute::Sctp},
      {127, PacketRoute::Sctp},  {128, PacketRoute::Rtp},   {0x90, PacketRoute::Rtp},
      {191, PacketRoute::Rtp},   {192, PacketRoute::Sctp},  {255, PacketRoute::Sctp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.first));
    const Packet packet = {c.first, 0x88, 7, 8, 9};
    EXPECT_EQ(routePacket(packet.data(), packet.size()), c.route);

    // A new fixture for each case keeps the recorders and the sent list free of earlier packets.
    ScriptedDemux d;
    d.lower->deliver(packet);
    const std::vector<Packet> none, one = {packet};
    EXPECT_EQ(d.atRtp.packets(), c.route == PacketRoute::Rtp ? one : none);
    EXPECT_EQ(d.atSctp.packets(), c.route == PacketRoute::Sctp ? one : none);

    // A route sends down only what the peer's demultiplexer hands to the same route.
    EXPECT_EQ(d.rtp->send(packet.data(), packet.size()), c.route == PacketRoute::Rtp);
    EXPECT_EQ(d.sctp->send(packet.data(), packet.size()), c.route == PacketRoute::Sctp);
    // Both routes were offered the same packet, so a single copy below shows that just one let it
    // through. With first byte 4, rtp refuses and sctp sends; with first byte 0, both refuse and
    // nothing goes down.
    EXPECT_EQ(d.lower->takeSent(), c.route == PacketRoute::Dropped ? none : one);
  }
  EXPECT_EQ(routePacket(nullptr, 0), PacketRoute::Dropped);
  // Its own users keep the classes they had: SCTP's first byte is of no class.
  EXPECT_EQ(classifyPacket(kSctp.data(), kSctp.size()), PacketClass::Unknown);
}

TEST(Demux, RoutesReportTheLowerStateUntilStopped) {
  ScriptedDemux d(TransportState::New);
  EXPECT_EQ(d.rtp->state(), TransportState::New);
  d.lower->setState(TransportState::Connecting);
  d.lower->setState(TransportState::Connected);
  EXPECT_EQ(d.rtp->state(), TransportState::Connected);
  EXPECT_EQ(d.sctp->state(), TransportState::Connected);
  d.lower->setState(TransportState::Failed);
  EXPECT_EQ(d.sctp->state(), TransportState::Failed);
  // Back to Connected, so the Closed expected at the end of the recorded states can come only from
  // stop(), not from the lower layer.
  d.lower->setState(TransportState::Connected);

  ASSERT_TRUE(d.lower->hasSink());
  d.demux->stop();
  EXPECT_FALSE(d.lower->hasSink());
  const std::vector<TransportState> expected = {
      TransportState::New,    TransportState::Connecting, TransportState::Connected,
      TransportState::Failed, TransportState::Connected,  TransportState::Closed};
  EXPECT_EQ(d.atRtp.states(), expected);
  EXPECT_EQ(d.atSctp.states(), expected);
  // The lower layer is still Connected here, yet a stopped route reports Closed and refuses even
  // packets of its own kind.
  for (const auto& route : {d.rtp, d.sctp}) {
    EXPECT_EQ(route->state(), TransportState::Closed);
    EXPECT_FALSE(route->send(kRtp.data(), kRtp.size()));
    EXPECT_FALSE(route->send(kSctp.data(), kSctp.size()));
  }
  EXPECT_TRUE(d.lower->takeSent().empty());
}

// Built by hand because ScriptedDemux starts the demultiplexer in its constructor, and this test
// needs to look before that.
TEST(Demux, NothingReachesARouteBeforeStartOrAfterStop) {
  EngineThread thread("demux-stop");
  PacketRecorder atRtp;
  auto lower = std::make_shared<ScriptedPacketTransport>(&thread);
  auto demux = PacketDemultiplexer::create(&thread, lower);
  auto rtp = demux->rtpTransport();
  rtp->setSink(atRtp.sink());
  EXPECT_FALSE(lower->hasSink());
  demux->start();
  lower->deliver(kRtp);
  demux->stop();
  demux->start();  // a stopped demultiplexer stays stopped
  EXPECT_FALSE(lower->hasSink());
  lower->deliver(kRtp);
  // Two packets were delivered, but only the one between start() and stop() may be counted.
  EXPECT_EQ(atRtp.packets().size(), 1u);
}

TEST(Demux, UnregisteringOneRouteLeavesTheOtherWorking) {
  ScriptedDemux d;
  // An empty sink unregisters the route. Its recorder keeps the Connected it already holds, but
  // must see neither the packet nor the later Failed.
  d.rtp->setSink({});
  d.lower->deliver(kRtp);
  d.lower->deliver(kSctp);
  d.lower->setState(TransportState::Failed);
  EXPECT_TRUE(d.atRtp.packets().empty());
  EXPECT_EQ(d.atRtp.states(), std::vector<TransportState>{TransportState::Connected});
  EXPECT_EQ(d.atSctp.packets(), std::vector<Packet>{kSctp});
  EXPECT_EQ(d.atSctp.states(),
            (std::vector<TransportState>{TransportState::Connected, TransportState::Failed}));
  EXPECT_TRUE(d.lower->hasSink());
  EXPECT_TRUE(d.sctp->send(kSctp.data(), kSctp.size()));
  EXPECT_EQ(d.lower->takeSent().size(), 1u);
}

// The stack of the sdes and none key exchanges: SRTP and the SCTP link side by side on one
// packet transport through the demultiplexer.
enum class KeyExchange { Sdes, None };

// These two counts are tied: the sending loop posts one message per five RTP packets, so 200
// packets give 40 messages. Changing one alone makes the wait for messages or the comparison fail.
constexpr int kMessagesEachWay = 40;
constexpr uint16_t kRtpPacketsEachWay = 200;

// The text depends only on sender and index, so the receiver can rebuild it. Index 10 gives
// "client 10 " followed by 3000 times 'k'; the letter starts again at 'a' from index 26.
std::string message(const std::string& from, int index) {
  const size_t size = index % 10 == 0 ? 3000 : 50;  // some take several SCTP packets
  return from + " " + std::to_string(index) + " " + std::string(size, char('a' + index % 26));
}

std::vector<std::string> expectedMessages(const std::string& from) {
  std::vector<std::string> all;
  for (int i = 0; i < kMessagesEachWay; ++i) all.push_back(message(from, i));
  return all;
}

// The whole packet follows from its sequence number, written big-endian in bytes 2 and 3, so a
// receiver can rebuild and compare it. The 160 payload bytes count up from the sequence and wrap
// at 256: for 200 they run 200 to 255, then on from 0.
Packet rtpPacket(uint16_t sequence) {
  Packet p = {0x80, 111, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 1, 0xab, 0, 0, 7};
  for (int i = 0; i < 160; ++i) p.push_back(uint8_t(sequence + i));
  return p;
}

// An endpoint whose name is taken fails to start, so the counter keeps the stacks of different
// tests in one process apart.
std::string uniqueName(const char* role) {
  static std::atomic<int> counter{0};
  return std::string("demux-") + role + "-" + std::to_string(counter++);
}

struct StackSide {
  StackSide(std::string name, std::string peer, bool isClient)
      : name(std::move(name)), peer(std::move(peer)), isClient(isClient) {}

  void make(KeyExchange keyExchange, const std::optional<SrtpKeys>& keys) {
    network = SimulatedPacketTransport::create(&context->worker, name, peer);
    demux = PacketDemultiplexer::create(&context->worker, network);
    srtp = SrtpTransport::create(&context->worker, demux->rtpTransport());
    srtp->setSink(media.sink());
    link = SctpPacketLink::create(&context->worker, demux->sctpTransport());
    // With SDES the same key pair goes to both layers above the demultiplexer. Without it, SRTP
    // has to be told explicitly to run unencrypted, while the link needs no call.
    if (keyExchange == KeyExchange::Sdes) {
      ASSERT_TRUE(keys && srtp->setKeys(*keys));
      link->setSdesKeys(*keys);
    } else {
      srtp->setUnencrypted();
    }
    data = std::make_unique<test::LinkedDataChannels>(context, link, isClient);
  }
  // The network starts last, so that the layers above are already in place when its first state
  // change and packets come up.
  void start() {
    demux->start();
    link->start();
    network->start();
  }
  // Runs from the top down, so each layer closes before the one beneath it.
  void stop() {
    data->controller()->close();
    link->stop();
    srtp->stop();
    demux->stop();
    network->stop();
    context->worker.invoke([] {});  // the state reports the layers posted have run
  }
  std::shared_ptr<DataChannelImpl> remoteChannel() { return data->remoteChannel(); }
  // Every RTP packet that arrived is one that was sent, intact, and none twice.
  size_t checkedMediaCount() {
    const auto packets = media.packets();
    // Sequences start at 1, so slot 0 is unused and the last index is kRtpPacketsEachWay.
    std::vector<bool> seen(kRtpPacketsEachWay + 1);
    for (const Packet& p : packets) {
      // A packet too short to hold a sequence counts as 0, which the range check below reports.
      const uint16_t sequence = uint16_t(p.size() > 3 ? p[2] << 8 | p[3] : 0);
      EXPECT_TRUE(sequence >= 1 && sequence <= kRtpPacketsEachWay && !seen[sequence]);
      // EXPECT_TRUE does not leave the loop, so this keeps a bad sequence from indexing past the
      // vector.
      if (sequence < 1 || sequence > kRtpPacketsEachWay) continue;
      seen[sequence] = true;
      EXPECT_EQ(p, rtpPacket(sequence));
    }
    return packets.size();
  }

  const std::string name, peer;
  const bool isClient;
  std::shared_ptr<EngineContext> context = std::make_shared<EngineContext>();
  PacketRecorder media;
  std::shared_ptr<SimulatedPacketTransport> network;
  std::shared_ptr<PacketDemultiplexer> demux;
  std::shared_ptr<SrtpTransport> srtp;
  std::shared_ptr<SctpPacketLink> link;
  std::unique_ptr<test::LinkedDataChannels> data;
};

// Each key and salt goes through the text form of a crypto attribute and back through the parser.
// The two sides pass the same pair in opposite order, so what one treats as local is remote for
// the other.
std::optional<SrtpKeys> sdesKeys(const std::vector<uint8_t>& local,
                                 const std::vector<uint8_t>& remote) {
  auto line = [](const std::vector<uint8_t>& keySalt) {
    return parseSdesCrypto("1 AES_CM_128_HMAC_SHA1_80 inline:" + sdesInlineKey(keySalt));
  };
  auto localCrypto = line(local), remoteCrypto = line(remote);
  if (!localCrypto || !remoteCrypto) return std::nullopt;
  return sdesSrtpKeys(*localCrypto, *remoteCrypto);
}

// Media and a data channel between two sides at 3 % loss both ways, both carried at once.
void carryMediaAndDataAtOnce(KeyExchange keyExchange) {
  const std::string serverName = uniqueName("server");
  StackSide client(uniqueName("client"), serverName, true);
  StackSide server(serverName, client.name, false);
  const auto clientKeySalt = generateSdesKeySalt(), serverKeySalt = generateSdesKeySalt();
  ASSERT_TRUE(clientKeySalt && serverKeySalt);
  client.make(keyExchange, sdesKeys(*clientKeySalt, *serverKeySalt));
  server.make(keyExchange, sdesKeys(*serverKeySalt, *clientKeySalt));
  LoopbackNetwork::instance().setLinkConditionBetween(client.name, server.name, {3, 0, 0});
  // The counter belongs to the shared network and may already hold drops from earlier tests, so
  // only its growth counts.
  const uint64_t lostBefore = LoopbackNetwork::instance().droppedCount();
  auto channel = client.data->controller()->createChannel("chat", RTCDataChannelConfiguration{});
  channel->setDelegate(client.data->inbox());
  server.start();
  client.start();

  // An open channel on the client is not enough: the server replies through its own end, which
  // must have appeared too.
  ASSERT_TRUE(test::waitUntil(
      [&] { return channel->readyState() == RTCDataChannelState::Open && server.remoteChannel(); },
      20s));
  ASSERT_EQ(client.srtp->state(), TransportState::Connected);
  ASSERT_EQ(server.srtp->state(), TransportState::Connected);
  const auto remote = server.remoteChannel();
  for (uint16_t sequence = 1; sequence <= kRtpPacketsEachWay; ++sequence) {
    const Packet packet = rtpPacket(sequence);
    ASSERT_TRUE(client.srtp->send(packet.data(), packet.size()));
    ASSERT_TRUE(server.srtp->send(packet.data(), packet.size()));
    // Messages are mixed in among the media: sequence 5 sends index 0, sequence 200 sends index
    // 39.
    if (sequence % 5 != 0) continue;
    const int index = sequence / 5 - 1;
    ASSERT_TRUE(channel->sendData(RTCDataBuffer(message("client", index), false)));
    ASSERT_TRUE(remote->sendData(RTCDataBuffer(message("server", index), false)));
  }
  const size_t all = kMessagesEachWay;
  EXPECT_TRUE(test::waitUntil(
      [&] { return client.data->inbox()->count() >= all && server.data->inbox()->count() >= all; },
      60s));
  // Compares content and order, so a message lost, repeated or overtaken despite the packet loss
  // fails here.
  EXPECT_EQ(server.data->inbox()->messages(), expectedMessages("client"));
  EXPECT_EQ(client.data->inbox()->messages(), expectedMessages("server"));
  EXPECT_GT(LoopbackNetwork::instance().droppedCount(), lostBefore) << "nothing was lost";
  // Lost media is not expected to be made up for. The limit is 160 of 200 packets, well below the
  // roughly 194 that 3 % loss leaves.
  for (StackSide* side : {&client, &server}) {
    SCOPED_TRACE(side->name);
    // Most of the media arrived, beside the data channel's packets and not mistaken for them.
    EXPECT_GT(side->checkedMediaCount(), kRtpPacketsEachWay * 8 / 10);
    EXPECT_EQ(side->srtp->dropCounts().forged, 0u);
    EXPECT_EQ(side->srtp->dropCounts().malformed, 0u);
    EXPECT_EQ(side->link->dropCounts().malformed, 0u);
  }

  // Both layers follow the packet transport below the demultiplexer.
  client.network->stop();
  EXPECT_TRUE(test::waitUntil([&] {
    return client.srtp->state() == TransportState::Closed &&
           client.link->state() == TransportState::Closed;
  }));
  client.stop();
  server.stop();
  // The network is one instance for the whole process, so the loss set above would otherwise
  // outlast this test.
  LoopbackNetwork::instance().clearLinkConditions();
}

TEST(SecureTransport, SdesStackCarriesMediaAndDataChannelsOverOnePacketTransport) {
  carryMediaAndDataAtOnce(KeyExchange::Sdes);
}

TEST(SecureTransport, UnencryptedStackCarriesMediaAndDataChannelsOverOnePacketTransport) {
  carryMediaAndDataAtOnce(KeyExchange::None);
}

}  // namespace
}  // namespace platform::rtc
