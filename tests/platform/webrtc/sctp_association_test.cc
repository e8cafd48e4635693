/*
 * Runs a data-channel association between two endpoints in one process and checks that each side's
 * messages arrive complete, in order and unchanged. An Endpoint stacks a simulated network, a size
 * recorder, DTLS if asked for, the SCTP packet link and the data channels; an Association builds a
 * client and a server that know each other's names and certificates. Outgoing packets go down that
 * stack and come up the peer's. The tests vary carrier, loss and packet protection, then read the
 * counters the layers kept. start() has to come before exchangeMessages(), since no channel opens
 * until the transports run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/data_channel.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/sctp_packet_link.h"
#include "platform/webrtc/sdes_crypto.h"
#include "platform/webrtc/simulated_packet_transport.h"
#include "tests/support/data_channel_link.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace platform::rtc {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

constexpr int kMessagesEachWay = 100;

// Long enough every tenth message to take several SCTP packets.
std::string message(const std::string& from, int index) {
  // Indexes 0, 10, 20 and so on get 4000 filler bytes; the others get 0, 100 or 200, so index 5
  // gets 200 and index 3 only the prefix.
  const size_t size = index % 10 == 0 ? 4000 : size_t(index % 3) * 100;
  std::string text = from + " " + std::to_string(index) + " ";
  // The filler starts at a letter that depends on the index: messages 1 and 4 both have 100 bytes
  // but begin with 'b' and 'e', so mixed-up contents show even when the sizes agree.
  for (size_t i = 0; i < size; ++i) text.push_back(char('a' + (index + i) % 26));
  return text;
}

// message() is a pure function of its arguments, so the expected list is rebuilt here instead of
// being recorded while sending. Comparing whole lists catches lost, repeated, reordered and
// altered messages alike.
std::vector<std::string> expectedMessages(const std::string& from) {
  std::vector<std::string> all;
  for (int i = 0; i < kMessagesEachWay; ++i) all.push_back(message(from, i));
  return all;
}

// Marks every packet on the way down and takes the mark off on the way up, refusing a
// datagram without it: a packet that skipped the protection on either side cannot arrive.
class MarkingProtection : public SctpPacketProtection {
 public:
  void setSdesKeys(const SrtpKeys& keys) override {
    // Every hand-over is appended, so a second one would show in the size of keys(). The lock lets
    // the test read the list from another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(keys);
  }
  bool protect(std::vector<uint8_t>& packet) override {
    // The packet grows by the four mark bytes, which unprotect() on the other side has to take off
    // again.
    packet.insert(packet.begin(), kMark.begin(), kMark.end());
    protected_.fetch_add(1);
    return true;
  }
  bool unprotect(std::vector<uint8_t>& datagram) override {
    // The size is tested first because std::equal reads four bytes of the datagram, which a
    // shorter one does not have. A refused datagram is left unchanged and not counted.
    if (datagram.size() < kMark.size() || !std::equal(kMark.begin(), kMark.end(), datagram.begin()))
      return false;
    datagram.erase(datagram.begin(), datagram.begin() + kMark.size());
    unprotected_.fetch_add(1);
    return true;
  }

  std::vector<SrtpKeys> keys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }
  uint64_t protectedCount() const { return protected_.load(); }
  uint64_t unprotectedCount() const { return unprotected_.load(); }

 private:
  static constexpr std::array<uint8_t, 4> kMark = {0xa5, 0x5a, 0xc3, 0x3c};
  std::mutex mutex_;
  std::vector<SrtpKeys> keys_;
  // Atomic, so the test can read the counts without the lock while packets are still passing.
  std::atomic<uint64_t> protected_{0}, unprotected_{0};
};

enum class Carrier { PacketTransport, Dtls };

// Passes everything to the layer below and notes the largest datagram sent through it.
class SizeRecordingTransport : public PacketTransport {
 public:
  explicit SizeRecordingTransport(std::shared_ptr<PacketTransport> lower)
      : lower_(std::move(lower)) {}
  // The sink goes straight to the lower transport, so arriving packets bypass this class and only
  // sent ones are measured.
  void setSink(Sink sink) override { lower_->setSink(std::move(sink)); }
  bool send(const uint8_t* data, size_t size) override {
    size_t seen = largest_.load();
    // A failed exchange reloads `seen`, and the loop ends once the stored value is at least
    // `size`. If 1100 is to replace 900 but another thread stores 1150 first, `seen` becomes 1150
    // and the larger value stays.
    while (size > seen && !largest_.compare_exchange_weak(seen, size)) {
    }
    return lower_->send(data, size);
  }
  TransportState state() const override { return lower_->state(); }
  size_t largest() const { return largest_.load(); }

 private:
  const std::shared_ptr<PacketTransport> lower_;
  std::atomic<size_t> largest_{0};
};

// Names identify endpoints on the shared LoopbackNetwork, so the counter keeps those of different
// associations apart. The first association in a process gets sctp-server-0 and sctp-client-1.
std::string uniqueName(const char* role) {
  static std::atomic<int> counter{0};
  return std::string("sctp-") + role + "-" + std::to_string(counter++);
}

// One side of a data-channel association: the simulated network, DTLS over it when asked,
// the link, and the data channels whose association starts once the link is connected.
struct Endpoint {
  Endpoint(const std::string& name, const std::string& peer, bool isClient)
      : name(name), peer(peer), isClient(isClient) {}

  // Builds the stack from the bottom up, each layer on the one before, and starts nothing; that is
  // left to start().
  void make(Carrier carrier, std::shared_ptr<const DtlsCertificate> own,
            std::shared_ptr<const DtlsCertificate> peerCertificate,
            std::shared_ptr<SctpPacketProtection> protection) {
    network = SimulatedPacketTransport::create(&context->worker, name, peer);
    onNetwork = std::make_shared<SizeRecordingTransport>(network);
    // The link sits directly on the recorder or on DTLS above it. With DTLS the recorder therefore
    // sees finished records, including what DTLS adds to each packet.
    std::shared_ptr<PacketTransport> carrierBelow = onNetwork;
    if (carrier == Carrier::Dtls) {
      DtlsTransport::Config config;
      config.role = isClient ? DtlsRole::Client : DtlsRole::Server;
      // Pins the peer's certificate directly, as no session description is exchanged here to carry
      // the fingerprint.
      config.remoteFingerprint = peerCertificate->fingerprint();
      dtls = DtlsTransport::create(&context->worker, onNetwork, std::move(own), config);
      carrierBelow = dtls;
    }
    link = SctpPacketLink::create(&context->worker, carrierBelow, std::move(protection));
    data = std::make_unique<test::LinkedDataChannels>(context, link, isClient);
  }
  void start() {
    // Lowest layer first, so that each layer finds the one below it already started.
    network->start();
    if (dtls) dtls->start();
    link->start();
  }
  void stop() {
    // `data` is made last in make(), so without it the stack was never completed and there is
    // nothing to take down.
    if (!data) return;
    // The reverse of start(): the association closes while the layers that carry its last packets
    // still run.
    data->controller()->close();
    link->stop();
    if (dtls) dtls->stop();
    network->stop();
  }
  std::shared_ptr<DataChannelImpl> remoteChannel() { return data->remoteChannel(); }

  const std::string name, peer;
  const bool isClient;
  // Declared before the layers, which are created with the address of its worker, so that this
  // reference is released after theirs.
  std::shared_ptr<EngineContext> context = std::make_shared<EngineContext>();
  std::shared_ptr<SimulatedPacketTransport> network;
  std::shared_ptr<SizeRecordingTransport> onNetwork;  // what reaches the network
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpPacketLink> link;
  std::unique_ptr<test::LinkedDataChannels> data;
};

// Two endpoints on the simulated network with the given loss both ways. The client opens one
// ordered, reliable channel; each side then sends its messages on it.
class Association {
 public:
  Association(Carrier carrier, double lossPercent,
              std::shared_ptr<SctpPacketProtection> clientProtection = nullptr,
              std::shared_ptr<SctpPacketProtection> serverProtection = nullptr)
      : lossPercent_(lossPercent),
        client(uniqueName("client"), serverName_, true),
        server(serverName_, client.name, false) {
    // Each side gets its own certificate and the other's to pin; swapping a pair would make the
    // DTLS fingerprints mismatch.
    auto clientCertificate = DtlsCertificate::generate();
    auto serverCertificate = DtlsCertificate::generate();
    client.make(carrier, clientCertificate, serverCertificate, std::move(clientProtection));
    server.make(carrier, serverCertificate, clientCertificate, std::move(serverProtection));
    // Set before anything starts, so the DTLS handshake and the association's setup also run under
    // the loss.
    LoopbackNetwork::instance().setLinkConditionBetween(client.name, server.name,
                                                        {lossPercent, 0, 0});
    channel_ = client.data->controller()->createChannel("chat", RTCDataChannelConfiguration{});
    channel_->setDelegate(client.data->inbox());
  }
  ~Association() {
    client.stop();
    server.stop();
    // The network is one instance for the whole process, so conditions left behind would outlive
    // this association.
    LoopbackNetwork::instance().clearLinkConditions();
  }

  // Starts both sides, the server first so that the first packets find it listening.
  void start() {
    server.start();
    client.start();
  }
  bool channelOpensOnBothSides() {
    // The client's channel being open is not enough: the server must also have its own channel
    // object, which exchangeMessages() sends on.
    return waitUntil(
        [&] {
          return channel_->readyState() == RTCDataChannelState::Open && server.remoteChannel();
        },
        20s);
  }
  // Every message of both sides sent, then each side's arrived in order and intact.
  void exchangeMessages() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(channelOpensOnBothSides());
    const auto remote = server.remoteChannel();
    // Taken after the channel has opened, so drops during setup do not count as loss among the
    // messages.
    const uint64_t lostBefore = LoopbackNetwork::instance().droppedCount();
    for (int i = 0; i < kMessagesEachWay; ++i) {
      // The two sides take turns, so data flows in both directions at once.
      ASSERT_TRUE(channel_->sendData(RTCDataBuffer(message("client", i), false))) << i;
      ASSERT_TRUE(remote->sendData(RTCDataBuffer(message("server", i), false))) << i;
    }
    const size_t all = kMessagesEachWay;
    // Waits for at least 100 messages on each side rather than exactly 100, so a surplus one ends
    // the wait and then fails the list comparison below.
    EXPECT_TRUE(waitUntil(
        [&] {
          return client.data->inbox()->count() >= all && server.data->inbox()->count() >= all;
        },
        60s));
    if (lossPercent_ > 0) {
      // Without a single drop the run would say nothing about recovery from loss, so that fails as
      // well.
      EXPECT_GT(LoopbackNetwork::instance().droppedCount(), lostBefore) << "nothing was lost";
    }
    EXPECT_EQ(server.data->inbox()->messages(), expectedMessages("client"));
    EXPECT_EQ(client.data->inbox()->messages(), expectedMessages("server"));
  }
  // Real traffic is never taken for malformed.
  void expectNothingDropped() {
    // Packets the simulated network loses never reach a link, so these counts stay zero even in
    // the runs with loss.
    for (Endpoint* side : {&client, &server}) {
      EXPECT_EQ(side->link->dropCounts().malformed, 0u) << side->name;
      EXPECT_EQ(side->link->dropCounts().unprotected, 0u) << side->name;
    }
  }

 private:
  const double lossPercent_;
  // Must stay above `client` and `server`: members are initialised in declaration order, and both
  // constructors read this name.
  const std::string serverName_ = uniqueName("server");

 public:
  // `client` comes first because the server's initialiser reads client.name as its peer.
  Endpoint client, server;

 private:
  std::shared_ptr<DataChannelImpl> channel_;
};

TEST(SctpPacketLink, AssociationOverTheSimulatedNetworkDeliversOrderedMessagesAtTenPercentLoss) {
  Association association(Carrier::PacketTransport, 10);
  association.start();
  association.exchangeMessages();
  association.expectNothingDropped();
}

TEST(SecureTransport, AssociationOverDtlsDeliversOrderedMessagesAtTenPercentLoss) {
  Association association(Carrier::Dtls, 10);
  association.start();
  association.exchangeMessages();
  association.expectNothingDropped();
  // Shows that the messages travelled over a DTLS session that is still up, not merely that they
  // arrived.
  EXPECT_EQ(association.client.dtls->state(), TransportState::Connected);
}

// Messages larger than a packet are split so that each DTLS record of SCTP still fits the
// 1200-byte path.
TEST(SecureTransport, SctpOverDtlsKeepsEveryDatagramWithinThePath) {
  Association association(Carrier::Dtls, 0);
  association.start();
  association.exchangeMessages();
  for (Endpoint* side : {&association.client, &association.server}) {
    // The 4000-byte messages need at least four datagrams of up to 1200 bytes. The upper bound
    // proves they are split, the lower one that they are not cut needlessly small.
    EXPECT_LE(side->onNetwork->largest(), 1200u) << side->name;
    EXPECT_GT(side->onNetwork->largest(), 1000u) << side->name;  // the split packets are full
  }
}

TEST(SctpPacketLink, SdesKeysReachTheProtectionThroughWhichEveryPacketPasses) {
  test::LogCapture log;  // before the association, whose threads log until it is gone
  // One instance for each side, so that keys and counts can be checked separately.
  auto clientProtection = std::make_shared<MarkingProtection>();
  auto serverProtection = std::make_shared<MarkingProtection>();
  Association association(Carrier::PacketTransport, 0, clientProtection, serverProtection);
  // The two directions have different fill bytes, so keys handed over the wrong way round would be
  // noticed.
  const SrtpKeys clientKeys{SrtpProfile::Aes128CmHmacSha1_80, std::vector<uint8_t>(30, 1),
                            std::vector<uint8_t>(30, 2)};
  // The mirror image of the client's keys: what one side sends with, the other receives with.
  const SrtpKeys serverKeys{SrtpProfile::Aes128CmHmacSha1_80, clientKeys.remote, clientKeys.local};
  // As when each side applies its answer, before the transport connects.
  association.client.link->setSdesKeys(clientKeys);
  association.server.link->setSdesKeys(serverKeys);
  // One line from each link. It gives the key sizes, while the client's sending key must not
  // appear in the log in its inline form.
  EXPECT_EQ(log.count("SetSdesKeys, send:"), 2u) << log.all();
  EXPECT_TRUE(log.contains(", send_size:30, recv_size:30", log::Level::Error)) << log.all();
  EXPECT_FALSE(log.contains(sdesInlineKey(clientKeys.local))) << log.all();
  for (auto& [protection, keys] :
       {std::pair{clientProtection, clientKeys}, {serverProtection, serverKeys}}) {
    const auto handed = protection->keys();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].local, keys.local);
    EXPECT_EQ(handed[0].remote, keys.remote);
  }

  association.start();
  association.exchangeMessages();
  association.expectNothingDropped();
  for (const auto& protection : {clientProtection, serverProtection}) {
    // The counts are needed besides the delivered messages: if both sides skipped the protection,
    // the packets would carry no mark and still arrive.
    EXPECT_GT(protection->protectedCount(), 0u);
    EXPECT_GT(protection->unprotectedCount(), 0u);
  }
}

}  // namespace
}  // namespace platform::rtc
