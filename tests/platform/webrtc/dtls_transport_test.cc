/*
 * Runs a DTLS client and server against each other over an in-process simulated network and checks
 * roles, handshake, exported keys, data, RTP and shutdown. DtlsPair puts both sides on one engine
 * thread. Its start() builds the transports from the public configs, so a test changes those
 * before the call, while link conditions may change before or after it. Tests then wait on the
 * states and packets that the recorders were given. The network is a single instance shared by the
 * whole process, which is why endpoint names are unique.
 */
#include "platform/webrtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/simulated_packet_transport.h"
#include "tests/support/packet_recorder.h"
#include "tests/support/wait.h"

namespace platform::rtc {
namespace {

using namespace std::chrono_literals;

using Recorder = test::PacketRecorder;

std::string uniqueName(const char* role) {
  // The counter is shared by all roles, giving names such as "dtls-client-0" and "dtls-server-1".
  // Endpoints are found by name on the shared network, and a second transport started under a name
  // in use fails, as the "failed below" case shows.
  static std::atomic<int> counter{0};
  return std::string("dtls-") + role + "-" + std::to_string(counter++);
}

// One end of the connection. The DTLS transport runs on top of lower; data records what its own
// sink is told, and rtp what the sink of its rtpTransport() is told.
struct Side {
  std::shared_ptr<SimulatedPacketTransport> lower;
  std::shared_ptr<DtlsTransport> dtls;
  Recorder data, rtp;
};

// A client and a server on the simulated network, each told the other's fingerprint unless a
// test says otherwise.
class DtlsPair {
 public:
  // The certificates are made here rather than in start(), so both fingerprints are already in the
  // configs when a test wants to replace one.
  explicit DtlsPair(std::chrono::milliseconds handshakeTimeout = 10s)
      : clientName_(uniqueName("client")), serverName_(uniqueName("server")) {
    clientCertificate_ = DtlsCertificate::generate();
    serverCertificate_ = DtlsCertificate::generate();
    clientConfig.role = DtlsRole::Client;
    clientConfig.remoteFingerprint = serverCertificate_->fingerprint();
    clientConfig.handshakeTimeout = handshakeTimeout;
    serverConfig.role = DtlsRole::Server;
    serverConfig.remoteFingerprint = clientCertificate_->fingerprint();
    serverConfig.handshakeTimeout = handshakeTimeout;
  }
  ~DtlsPair() {
    // Stopping comes before the members are destroyed, so the recorders still exist while the
    // transports shut down. A side has no dtls if start() was never called.
    for (Side* side : {&client, &server})
      if (side->dtls) side->dtls->stop();
    // The network outlives the pair, so loss or delay set by one test is removed here.
    LoopbackNetwork::instance().clearLinkConditions();
  }

  void setLoss(double percent) {
    // The first field is the loss in percent; the second, zero here, is the delay in milliseconds
    // that the stop test uses.
    LoopbackNetwork::instance().setLinkConditionBetween(clientName_, serverName_, {percent, 0, 0});
  }
  // Makes both sides and starts them, the lower transports first (unless a test starts them
  // itself) and the server before the client, so that the client's first flight finds the
  // server listening.
  void start(bool startLowers = true) {
    make(client, clientName_, serverName_, clientCertificate_, clientConfig);
    make(server, serverName_, clientName_, serverCertificate_, serverConfig);
    if (startLowers) this->startLowers();
    server.dtls->start();
    client.dtls->start();
  }
  void startLowers() {
    server.lower->start();
    client.lower->start();
  }
  // Until both sinks have been told `state`.
  bool bothReach(TransportState state, std::chrono::milliseconds timeout = 10s) {
    // Looks only at the latest state of each side, so a state that is quickly followed by another
    // can be missed. Waiting for Connecting therefore suits a link on which the handshake cannot
    // go on.
    return test::waitUntil([&] { return lastState(client) == state && lastState(server) == state; },
                           timeout);
  }
  static std::optional<TransportState> lastState(Side& side) {
    // Works on a copy of the recorded states. A side whose sink has been told nothing yields
    // nullopt, which equals no state, so the waits simply go on.
    const auto states = side.data.states();
    if (states.empty()) return std::nullopt;
    return states.back();
  }
  const std::string& clientName() const { return clientName_; }
  const std::string& serverName() const { return serverName_; }

  // Declared before the two sides, so it is destroyed after them; their transports are created
  // with a pointer to it.
  EngineThread thread{"dtls-test"};
  DtlsTransport::Config clientConfig, serverConfig;
  Side client, server;

 private:
  // Sinks are attached before anything is started, so the recorders also get the first state
  // change. Tests that compare the first state or the whole list depend on this.
  void make(Side& side, const std::string& local, const std::string& remote,
            const std::shared_ptr<const DtlsCertificate>& certificate,
            const DtlsTransport::Config& config) {
    side.lower = SimulatedPacketTransport::create(&thread, local, remote);
    side.dtls = DtlsTransport::create(&thread, side.lower, certificate, config);
    side.dtls->setSink(side.data.sink());
    side.dtls->rtpTransport()->setSink(side.rtp.sink());
  }

  const std::string clientName_, serverName_;
  std::shared_ptr<const DtlsCertificate> clientCertificate_, serverCertificate_;
};

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) { return list; }

TEST(DtlsTransport, RoleFromTheSetupOfBothDescriptions) {
  struct Case {
    const char* local;
    const char* remote;
    bool isOfferer;
    std::optional<DtlsRole> expected;
  };
  const auto client = DtlsRole::Client, server = DtlsRole::Server;
  // An empty value gives the same result as "actpass": with "passive" on the other side the local
  // end is the client, and with both empty the answerer is. Matching is case-sensitive, so
  // "ACTIVE" gives no role where "active" would make the local offerer the server.
  const Case cases[] = {
      // The room's descriptions: the server answers a client's offer "passive" and offers
      // "actpass" to a client that answers "active"; both make the client the DTLS client.
      {"actpass", "passive", true, client},
      {"passive", "actpass", false, server},
      {"active", "actpass", false, client},
      {"actpass", "active", true, server},
      {"active", "passive", true, client},
      {"passive", "active", false, server},
      // Neither chose: the answerer is the client.
      {"actpass", "actpass", true, server},
      {"actpass", "actpass", false, client},
      {"", "", false, client},
      {"", "passive", true, client},
      // No agreement.
      {"active", "active", true, std::nullopt},
      {"passive", "passive", false, std::nullopt},
      {"holdconn", "actpass", false, std::nullopt},
      {"actpass", "ACTIVE", true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dtlsRoleFromSetup(c.local, c.remote, c.isOfferer), c.expected)
        << c.local << " / " << c.remote << (c.isOfferer ? " offerer" : " answerer");
}

TEST(DtlsTransport, HandshakeCompletesOnALossyLink) {
  struct Case {
    double lossPercent;
    std::chrono::milliseconds deadline;
  };
  for (const Case& c : {Case{0, 10s}, Case{10, 30s}, Case{30, 60s}}) {
    SCOPED_TRACE(c.lossPercent);
    // The same deadline serves as the handshake timeout and as the limit of the wait below, so
    // more loss gets more time for repeats in both places.
    DtlsPair pair(c.deadline);
    pair.setLoss(c.lossPercent);
    pair.start();
    ASSERT_TRUE(pair.bothReach(TransportState::Connected, c.deadline));
    EXPECT_EQ(pair.client.data.states().front(), TransportState::Connecting);
    EXPECT_EQ(pair.client.data.states().back(), TransportState::Connected);
    EXPECT_EQ(pair.server.rtp.states().back(), TransportState::Connected);
  }
}

TEST(DtlsTransport, RetransmitsAFlightThatWasLost) {
  DtlsPair pair;
  pair.setLoss(100);
  // The count runs on across tests, so only the difference from this value belongs to this pair.
  const uint64_t droppedBefore = LoopbackNetwork::instance().droppedCount();
  pair.start();
  // Only the client speaks first: three lost datagrams are its first flight and two repeats.
  ASSERT_TRUE(test::waitUntil(
      [&] { return LoopbackNetwork::instance().droppedCount() >= droppedBefore + 3; }));
  // Nothing has reached the server yet, so the handshake can complete only through a flight that
  // is sent again after this point.
  pair.setLoss(0);
  EXPECT_TRUE(pair.bothReach(TransportState::Connected));
}

TEST(DtlsTransport, BothSidesExportTheSameSrtpKeys) {
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.bothReach(TransportState::Connected));
  const auto client = pair.client.dtls->srtpKeys();
  const auto server = pair.server.dtls->srtpKeys();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->profile, "SRTP_AES128_CM_SHA1_80");
  EXPECT_EQ(server->profile, "SRTP_AES128_CM_SHA1_80");
  EXPECT_TRUE(client->isClient);
  EXPECT_FALSE(server->isClient);
  // Lengths for AES-128 in SRTP: a 16-byte key and a 14-byte salt. Together they make the 30-byte
  // master key checked at the end.
  EXPECT_EQ(client->clientWriteKey.size(), 16u);
  EXPECT_EQ(client->clientWriteSalt.size(), 14u);
  EXPECT_EQ(client->clientWriteKey, server->clientWriteKey);
  EXPECT_EQ(client->serverWriteKey, server->serverWriteKey);
  EXPECT_EQ(client->clientWriteSalt, server->clientWriteSalt);
  EXPECT_EQ(client->serverWriteSalt, server->serverWriteSalt);
  EXPECT_NE(client->clientWriteKey, client->serverWriteKey);
  // Local and remote swap between the ends: the client's local key is made for what the client
  // writes, which is the server's remote key. Mixing them up would leave each end unable to
  // decrypt the other.
  EXPECT_EQ(client->localMasterKey(), server->remoteMasterKey());
  EXPECT_EQ(client->remoteMasterKey(), server->localMasterKey());
  EXPECT_EQ(client->localMasterKey().size(), 30u);
}

TEST(DtlsTransport, CarriesApplicationDataBothWays) {
  DtlsPair pair;
  pair.start();
  const auto hello = bytes({1, 2, 3, 4, 5});
  ASSERT_TRUE(pair.bothReach(TransportState::Connected));
  const std::vector<uint8_t> large(1100, 0x5a);  // one SCTP packet's worth
  ASSERT_TRUE(pair.client.dtls->send(hello.data(), hello.size()));
  ASSERT_TRUE(pair.server.dtls->send(large.data(), large.size()));
  ASSERT_TRUE(pair.client.dtls->send(large.data(), large.size()));
  // The server is due two packets, hello and then large, and the client one, so both directions
  // are waited for before the contents are compared.
  ASSERT_TRUE(test::waitUntil([&] {
    return pair.server.data.packets().size() == 2 && pair.client.data.packets().size() == 1;
  }));
  EXPECT_EQ(pair.server.data.packets()[0], hello);
  EXPECT_EQ(pair.server.data.packets()[1], large);
  EXPECT_EQ(pair.client.data.packets()[0], large);
  EXPECT_TRUE(pair.server.rtp.packets().empty());

  // One byte more than the 16384 that a DTLS record may carry as plaintext. It is refused rather
  // than split, and so is an empty payload.
  const std::vector<uint8_t> tooLarge(16385, 1);
  EXPECT_FALSE(pair.client.dtls->send(tooLarge.data(), tooLarge.size()));
  EXPECT_FALSE(pair.client.dtls->send(hello.data(), 0));
}

TEST(DtlsTransport, SendsNothingBeforeTheHandshakeHasFinished) {
  DtlsPair pair;
  // With every datagram lost the handshake cannot finish, so both sides are still Connecting when
  // the sends below are tried.
  pair.setLoss(100);
  const auto hello = bytes({1, 2, 3});
  const auto rtp = bytes({0x80, 0x60, 0, 1});
  pair.start();
  ASSERT_TRUE(pair.bothReach(TransportState::Connecting));
  EXPECT_FALSE(pair.client.dtls->send(hello.data(), hello.size()));
  EXPECT_FALSE(pair.server.dtls->send(hello.data(), hello.size()));
  EXPECT_FALSE(pair.server.dtls->rtpTransport()->send(rtp.data(), rtp.size()));
}

TEST(DtlsTransport, RtpPassesByUntouchedAndOtherPacketsAreDropped) {
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.bothReach(TransportState::Connected));
  const auto rtp = bytes({0x80, 0x60, 0x12, 0x34, 9, 9, 9, 9});
  // The top two bits of the first byte are the RTP version, 2, as in the packet above; the second
  // byte, 0xc8 or 200, marks an RTCP sender report. Both kinds go to the same RTP sink.
  const auto rtcp = bytes({0x81, 0xc8, 0, 6});
  // Straight onto the client's lower transport: STUN and an unknown first byte go nowhere.
  const auto stun = bytes({0x00, 0x01, 0, 0});
  // The first byte is 0x70, or 112, which is outside the ranges used for STUN, DTLS and RTP.
  const auto unknown = bytes({0x40 + 0x30, 1});
  ASSERT_TRUE(pair.client.lower->send(stun.data(), stun.size()));
  ASSERT_TRUE(pair.client.lower->send(unknown.data(), unknown.size()));
  ASSERT_TRUE(pair.client.dtls->rtpTransport()->send(rtp.data(), rtp.size()));
  ASSERT_TRUE(pair.client.dtls->rtpTransport()->send(rtcp.data(), rtcp.size()));
  // The two stray packets were sent first, so by the time both RTP packets are in, the strays have
  // had their turn. That gives the checks for exactly two RTP packets and no data their meaning.
  ASSERT_TRUE(test::waitUntil([&] { return pair.server.rtp.packets().size() == 2; }));
  EXPECT_EQ(pair.server.rtp.packets()[0], rtp);
  EXPECT_EQ(pair.server.rtp.packets()[1], rtcp);
  EXPECT_TRUE(pair.server.data.packets().empty());
  EXPECT_EQ(pair.server.dtls->state(), TransportState::Connected);
}

TEST(DtlsTransport, FingerprintMismatchFailsBothSides) {
  // A well-formed fingerprint that belongs to neither side, so the mismatch itself must cause the
  // failure and not a parsing error.
  const auto stranger = DtlsCertificate::generate();
  for (const bool clientIsDeceived : {true, false}) {
    SCOPED_TRACE(clientIsDeceived ? "client told a wrong fingerprint"
                                  : "server told a wrong fingerprint");
    DtlsPair pair;
    (clientIsDeceived ? pair.clientConfig : pair.serverConfig).remoteFingerprint =
        stranger->fingerprint();
    pair.start();
    // Only one side is given the wrong fingerprint, yet both must end as Failed.
    ASSERT_TRUE(pair.bothReach(TransportState::Failed));
    for (Side* side : {&pair.client, &pair.server}) {
      EXPECT_FALSE(side->dtls->srtpKeys());
      const auto states = side->data.states();
      // The whole history is searched, because a Connected reported briefly before the failure
      // would already have let the application send.
      EXPECT_EQ(std::count(states.begin(), states.end(), TransportState::Connected), 0);
      const auto hello = bytes({1});
      EXPECT_FALSE(side->dtls->send(hello.data(), hello.size()));
      EXPECT_TRUE(side->data.packets().empty());
    }
  }
}

TEST(DtlsTransport, HandshakeTimesOutWhenThePeerIsSilent) {
  // The handshake limit is 300 ms while bothReach() waits up to 10 s, so the failure comes from
  // the transport's own timeout.
  DtlsPair pair(300ms);
  pair.setLoss(100);
  pair.start();
  ASSERT_TRUE(pair.bothReach(TransportState::Failed));
  EXPECT_EQ(pair.client.data.states(),
            (std::vector{TransportState::Connecting, TransportState::Failed}));
}

TEST(DtlsTransport, StopSendsCloseNotifyAndNothingArrivesAfterIt) {
  constexpr int kDelayMs = 20;
  DtlsPair pair;
  // The 20 ms delay keeps the packets sent below on the link while the server stops.
  LoopbackNetwork::instance().setLinkConditionBetween(pair.clientName(), pair.serverName(),
                                                      {0, kDelayMs, 0});
  pair.start();
  ASSERT_TRUE(pair.bothReach(TransportState::Connected));

  // Records and RTP still on the link when the server stops.
  const auto record = bytes({7, 7, 7});
  const auto rtp = bytes({0x80, 0x60, 0, 1});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pair.client.dtls->send(record.data(), record.size()));
    ASSERT_TRUE(pair.client.dtls->rtpTransport()->send(rtp.data(), rtp.size()));
  }
  pair.server.dtls->stop();
  EXPECT_EQ(pair.server.dtls->state(), TransportState::Closed);
  // Read straight after stop() returns, without waiting: Closed must already have been reported to
  // both sinks, and these counts must not grow afterwards.
  const size_t recordsAtStop = pair.server.data.packets().size();
  const size_t rtpAtStop = pair.server.rtp.packets().size();
  const size_t statesAtStop = pair.server.data.states().size();
  EXPECT_EQ(pair.server.data.states().back(), TransportState::Closed);
  EXPECT_EQ(pair.server.rtp.states().back(), TransportState::Closed);

  // A marker on a link as slow, sent after them: the network hands datagrams over in the
  // order they are due and the engine thread is serial, so once the marker is in, the
  // earlier datagrams have been handed to the stopped side.
  const std::string witnessName = uniqueName("witness");
  // Runs on the pair's own engine thread, since the argument above needs one serial thread for all
  // deliveries. It only receives, so its peer name need not exist.
  auto witness = SimulatedPacketTransport::create(&pair.thread, witnessName, "nobody");
  const std::string markerName = uniqueName("marker");
  auto marker = SimulatedPacketTransport::create(&pair.thread, markerName, witnessName);
  Recorder atWitness;
  witness->setSink(atWitness.sink());
  witness->start();
  marker->start();
  // Same delay as the pair's link, so a marker sent later is also due later.
  LoopbackNetwork::instance().setLinkCondition(markerName, witnessName, {0, kDelayMs, 0});
  ASSERT_TRUE(marker->send(rtp.data(), rtp.size()));
  ASSERT_TRUE(test::waitUntil([&] { return atWitness.packets().size() == 1; }));
  EXPECT_EQ(pair.server.data.packets().size(), recordsAtStop);
  EXPECT_EQ(pair.server.rtp.packets().size(), rtpAtStop);
  EXPECT_EQ(pair.server.data.states().size(), statesAtStop);
  EXPECT_FALSE(pair.server.dtls->send(record.data(), record.size()));
  EXPECT_FALSE(pair.server.dtls->rtpTransport()->send(rtp.data(), rtp.size()));

  // The client was told by close_notify.
  ASSERT_TRUE(
      test::waitUntil([&] { return DtlsPair::lastState(pair.client) == TransportState::Closed; }));
}

TEST(DtlsTransport, HandshakesOnceTheTransportBelowConnects) {
  DtlsPair pair;
  pair.start(/*startLowers=*/false);
  // Starting DTLS over a transport that is not yet up leaves the state at New; the handshake waits
  // for the lower one to connect.
  EXPECT_EQ(pair.client.dtls->state(), TransportState::New);
  EXPECT_EQ(pair.server.dtls->state(), TransportState::New);
  pair.startLowers();
  EXPECT_TRUE(pair.bothReach(TransportState::Connected));
}

TEST(DtlsTransport, EndsWithTheTransportBelow) {
  {
    SCOPED_TRACE("closed below");
    DtlsPair pair;
    pair.start();
    ASSERT_TRUE(pair.bothReach(TransportState::Connected));
    pair.client.lower->stop();
    EXPECT_TRUE(test::waitUntil(
        [&] { return DtlsPair::lastState(pair.client) == TransportState::Closed; }));
  }
  {
    SCOPED_TRACE("failed below");
    DtlsPair pair;
    // Declared after pair, so it is destroyed before the engine thread it was created with.
    auto squatter = SimulatedPacketTransport::create(&pair.thread, pair.clientName(), "x");
    squatter->start();  // takes the client's name, so the client's own transport fails
    pair.start();
    EXPECT_TRUE(test::waitUntil(
        [&] { return DtlsPair::lastState(pair.client) == TransportState::Failed; }));
    // Failed is the only state reported: with no transport below, the handshake never began, so
    // there is no Connecting.
    EXPECT_EQ(pair.client.data.states(), std::vector{TransportState::Failed});
  }
}

}  // namespace
}  // namespace platform::rtc
