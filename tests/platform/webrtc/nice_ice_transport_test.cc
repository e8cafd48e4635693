/*
 * Tests the ICE transport over real UDP sockets on the local machine, mostly as a controlling
 * client against a lite server. Credentials and candidates pass between the two by direct calls in
 * place of signalling. A transport is created, given its sink and observer, started, connected
 * with the other side's credentials, and then used to send. All transports of a test share the
 * fixture's engine thread and network thread, and recorders gather what is delivered. Since
 * delivery happens on other threads, tests poll for what should happen and flush both threads
 * before checking what should not.
 */
#include "platform/webrtc/nice_ice_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "tests/support/packet_recorder.h"
#include "tests/support/wait.h"

namespace platform::rtc {
namespace {

using namespace std::chrono_literals;

// What a transport handed up: datagrams and transport states, and ICE states, in order.
class Recorder : public test::PacketRecorder {
 public:
  // The returned function holds a plain pointer to this recorder. It must be detached with an
  // empty observer before the recorder goes away.
  std::function<void(IceState)> iceObserver() {
    return [this](IceState state) {
      std::lock_guard<std::mutex> lock(mutex_);
      iceStates_.push_back(state);
    };
  }
  // Returns a copy made under the lock, so a test can compare it while further states are still
  // arriving.
  std::vector<IceState> iceStates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return iceStates_;
  }
  // Searches the whole history and not just the latest entry, so a state that was soon followed by
  // another still counts, such as Connected just before Completed.
  bool sawIceState(IceState state) {
    const auto seen = iceStates();
    return std::find(seen.begin(), seen.end(), state) != seen.end();
  }
  size_t packetCount() { return packets().size(); }

 private:
  // Guards iceStates_, which the observer writes while the test thread reads.
  std::mutex mutex_;
  std::vector<IceState> iceStates_;
};

// A plain UDP socket on 127.0.0.1: the stray sender, or a remote that never answers.
class UdpSocket {
 public:
  UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    // Port 0 lets the kernel pick a free port, so tests do not collide on a fixed number. port()
    // reads the choice back.
    sockaddr_in address = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~UdpSocket() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same one twice.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  // The datagram leaves from this socket's own port, so the receiver sees a source address that
  // belongs to neither transport.
  void sendTo(uint16_t port, const std::vector<uint8_t>& datagram) const {
    sockaddr_in address = loopback(port);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  int fd_;
};

// Counts the entries in Linux's /proc/self/fd. Reading the directory takes a descriptor too, and
// it is counted on each call alike, so results are good for comparing with each other and not as
// exact totals.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The size must be at least 1, because the first byte is overwritten. That byte tells the
// protocols apart on a shared port: 0x80 looks like RTP and 22 like a DTLS handshake record. The
// fill value makes one packet differ from another.
std::vector<uint8_t> datagram(uint8_t first, size_t size, uint8_t fill) {
  std::vector<uint8_t> bytes(size, fill);
  bytes[0] = first;
  return bytes;
}

class NiceIceTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cut the recorders off first: they go before the transports do.
    for (const auto& transport : {client_, server_}) {
      // Null when a test made no pair or has already reset it, so calling this a second time does
      // no harm.
      if (!transport) continue;
      transport->setSink({});
      transport->setIceStateObserver({});
    }
  }

  // The sink and observer are set before the transport is handed back, and so before start(),
  // which means the recorder misses no state. The caller still has to start it, and the recorder
  // must outlive the transport or be detached from it.
  std::shared_ptr<NiceIceTransport> make(IceRole role, Recorder& recorder,
                                         std::chrono::milliseconds connectTimeout = 10s) {
    NiceIceConfig config;
    config.role = role;
    config.localAddresses = {"127.0.0.1"};
    config.connectTimeout = connectTimeout;
    auto transport = NiceIceTransport::create(&engine_, network_, config);
    transport->setSink(recorder.sink());
    transport->setIceStateObserver(recorder.iceObserver());
    return transport;
  }

  // A full client and a lite server on 127.0.0.1, both started.
  void makePair(std::chrono::milliseconds connectTimeout = 10s) {
    client_ = make(IceRole::Controlling, atClient_, connectTimeout);
    server_ = make(IceRole::Lite, atServer_, connectTimeout);
    ASSERT_TRUE(client_->start());
    ASSERT_TRUE(server_->start());
    // One local address must give exactly one candidate. The tests that read candidate 0, and
    // serverPort(), depend on this.
    ASSERT_EQ(server_->localCandidates().size(), 1u);
  }

  // The server learns only the client's credentials, as from its description; the client
  // gets the server's credentials and its one host candidate.
  void connectPair() {
    // The server is told first, so it already knows the client's credentials when the checks
    // begin. The test with stray datagrams turns this order round on purpose.
    ASSERT_TRUE(server_->connect(client_->localCredentials(), {}));
    ASSERT_TRUE(client_->connect(server_->localCredentials(), server_->localCandidates()));
  }

  void waitForBothConnected() {
    ASSERT_TRUE(test::waitUntil([&] {
      return client_->state() == TransportState::Connected &&
             server_->state() == TransportState::Connected;
    }));
  }

  // Runs what the network and the engine threads already hold.
  void flushThreads() {
    // The network thread goes first: whatever it passes on to the engine thread is then queued
    // ahead of the second empty task. The other order could leave a late callback unseen.
    network_->invoke([] {});
    engine_.invoke([] {});
  }

  // Valid only after a successful start(), as at(0) throws on an empty list.
  uint16_t serverPort() const { return server_->localCandidates().at(0).port; }
  uint16_t clientPort() const { return client_->localCandidates().at(0).port; }

  // Members are destroyed in reverse order, so the fixture lets go of its transports first, then
  // the recorders, then the network thread, and the engine thread last.
  EngineThread engine_{"ice-test"};
  std::shared_ptr<IceNetworkThread> network_ = IceNetworkThread::create();
  Recorder atClient_, atServer_;
  std::shared_ptr<NiceIceTransport> client_, server_;
};

TEST_F(NiceIceTransportTest, ClientAndLiteServerConnectAndCarryDatagramsBothWays) {
  makePair();
  connectPair();
  waitForBothConnected();

  // The server found the client's address from its checks alone.
  EXPECT_EQ(server_->selectedRemote(), client_->localCandidates().at(0));
  EXPECT_EQ(client_->selectedRemote(), server_->localCandidates().at(0));

  // Sizes run from 12 to 12 + 39 * 30 = 1182 bytes towards the server and from 13 to 13 + 39 * 29
  // = 1144 towards the client. Each packet has its own size and fill, so a lost, cut or swapped
  // one shows up in the comparison.
  std::vector<std::vector<uint8_t>> toServer, toClient;
  for (size_t i = 0; i < 40; ++i) {
    toServer.push_back(datagram(0x80, 12 + i * 30, static_cast<uint8_t>(i)));
    toClient.push_back(datagram(22, 13 + i * 29, static_cast<uint8_t>(i + 1)));
  }
  toServer.push_back(datagram(0x80, 1200, 0xab));
  for (const auto& packet : toServer) ASSERT_TRUE(client_->send(packet.data(), packet.size()));
  for (const auto& packet : toClient) ASSERT_TRUE(server_->send(packet.data(), packet.size()));

  ASSERT_TRUE(test::waitUntil([&] {
    return atServer_.packetCount() == toServer.size() && atClient_.packetCount() == toClient.size();
  }));
  EXPECT_EQ(atServer_.packets(), toServer);
  EXPECT_EQ(atClient_.packets(), toClient);
}

TEST_F(NiceIceTransportTest, ReportsStatesInOrder) {
  makePair();
  // Starting alone does not leave New; the states begin to move with connect().
  EXPECT_EQ(client_->iceState(), IceState::New);
  EXPECT_EQ(client_->state(), TransportState::New);
  connectPair();
  // Completed has to be recorded on both sides before the stop, or the expected lists below would
  // come up short.
  ASSERT_TRUE(test::waitUntil([&] {
    return atClient_.sawIceState(IceState::Completed) && atServer_.sawIceState(IceState::Completed);
  }));
  client_->stop();
  server_->stop();
  // Lets the Closed reports reach the recorders before the lists are compared.
  flushThreads();

  // New is absent because it is where a transport begins, not a change that gets reported. The
  // transport states have no counterpart to Completed, hence three entries there against four
  // here.
  const std::vector<IceState> iceOrder = {IceState::Checking, IceState::Connected,
                                          IceState::Completed, IceState::Closed};
  const std::vector<TransportState> transportOrder = {
      TransportState::Connecting, TransportState::Connected, TransportState::Closed};
  EXPECT_EQ(atClient_.iceStates(), iceOrder);
  EXPECT_EQ(atServer_.iceStates(), iceOrder);
  EXPECT_EQ(atClient_.states(), transportOrder);
  EXPECT_EQ(atServer_.states(), transportOrder);
}

TEST_F(NiceIceTransportTest, FailsWithinTheConnectTimeout) {
  enum class Remote { NeverAnswers, WrongPassword, LiteNeverChecked };
  struct Case {
    const char* name;
    Remote remote;
  };
  const Case cases[] = {
      {"a client whose remote never answers", Remote::NeverAnswers},
      {"a client with a wrong password", Remote::WrongPassword},
      {"a lite server that no client checks", Remote::LiteNeverChecked},
  };
  constexpr auto kTimeout = 1000ms;
  // Time for the failure to cross to the engine thread on a loaded machine.
  constexpr auto kSlack = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder atClient, atServer;
    auto client = make(IceRole::Controlling, atClient, kTimeout);
    auto server = make(IceRole::Lite, atServer, kTimeout);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(server->start());
    // Bound but never read, so checks sent to it are swallowed. A closed port could instead bring
    // back an ICMP error, which is a different situation from silence.
    UdpSocket silent;
    const auto started = std::chrono::steady_clock::now();
    // Only in the last case is the server the side under test. In the other two it is the client
    // that has to give up.
    auto failing = c.remote == Remote::LiteNeverChecked ? server : client;
    Recorder& seenFailing = c.remote == Remote::LiteNeverChecked ? atServer : atClient;
    switch (c.remote) {
      case Remote::NeverAnswers:
        // The server lends its credentials but is not connected itself, and the checks go to the
        // silent socket.
        ASSERT_TRUE(client->connect(server->localCredentials(), {{"127.0.0.1", silent.port()}}));
        break;
      case Remote::WrongPassword:
        ASSERT_TRUE(server->connect(client->localCredentials(), {}));
        // The user fragment and candidate are right and only the password is wrong, so the checks
        // reach the server but their integrity does not match.
        ASSERT_TRUE(client->connect({server->localCredentials().ufrag, "wrong-password-0123456"},
                                    server->localCandidates()));
        break;
      case Remote::LiteNeverChecked:
        ASSERT_TRUE(server->connect(client->localCredentials(), {}));
        break;
    }
    // The bound is 1000 + 1500 = 2500 ms, counted anew here, while the check that follows measures
    // from before connect().
    ASSERT_TRUE(test::waitUntil([&] { return failing->state() == TransportState::Failed; },
                                kTimeout + kSlack));
    EXPECT_LE(std::chrono::steady_clock::now() - started, kTimeout + kSlack);
    const uint8_t packet[] = {0x80, 0};
    EXPECT_FALSE(failing->send(packet, sizeof packet));
    // state() may show Failed before the observer has run. This empty task lets the engine thread
    // catch up before the recorded states are read.
    engine_.invoke([] {});
    EXPECT_FALSE(seenFailing.sawIceState(IceState::Connected));
    EXPECT_TRUE(seenFailing.sawIceState(IceState::Failed));
    EXPECT_NE(server->state(), TransportState::Connected);
    // TearDown only knows the fixture's own pair, so these transports are cut off from the loop's
    // local recorders here.
    for (const auto& transport : {client, server}) {
      transport->setSink({});
      transport->setIceStateObserver({});
    }
  }
}

TEST_F(NiceIceTransportTest, IgnoresDatagramsFromAnAddressThatIsNotTheSelectedPair) {
  makePair();
  UdpSocket stray;
  const std::vector<std::vector<uint8_t>> strayPackets = {
      datagram(0x80, 40, 1),  // RTP
      datagram(22, 60, 2),    // DTLS
      // A binding request header with the magic cookie and no valid integrity.
      {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      datagram(0x50, 30, 3),  // of no kind at all
  };
  // Sent before the server has been given any remote, so it has no selected pair to compare the
  // sender with.
  for (const auto& packet : strayPackets) stray.sendTo(serverPort(), packet);
  // The client checks a server that has not been told who it is yet: its answers connect the
  // client, but what the client then sends is not the server's to take.
  ASSERT_TRUE(client_->connect(server_->localCredentials(), server_->localCandidates()));
  ASSERT_TRUE(test::waitUntil([&] { return client_->state() == TransportState::Connected; }));
  // Its fill, 0x11, differs from the marker's 0x77, so it would stand out if the server delivered
  // it after all.
  const auto early = datagram(0x80, 20, 0x11);
  ASSERT_TRUE(client_->send(early.data(), early.size()));
  // Two rounds of the loop: the second starts after the first has seen the socket readable.
  network_->invoke([] {});
  flushThreads();
  ASSERT_TRUE(server_->connect(client_->localCredentials(), {}));
  waitForBothConnected();
  // The same datagrams again, now to both sides and with a pair selected, which is the second
  // situation the filter has to handle.
  for (const auto& packet : strayPackets) {
    stray.sendTo(serverPort(), packet);
    stray.sendTo(clientPort(), packet);
  }

  // Each marker goes through the same socket after the stray datagrams.
  const auto marker = datagram(0x80, 20, 0x77);
  ASSERT_TRUE(client_->send(marker.data(), marker.size()));
  ASSERT_TRUE(server_->send(marker.data(), marker.size()));
  // At least one, not exactly one: a wrongly delivered extra packet should end the wait and then
  // show its bytes in the comparison below, not just run into a timeout.
  ASSERT_TRUE(test::waitUntil(
      [&] { return atServer_.packetCount() >= 1 && atClient_.packetCount() >= 1; }));
  flushThreads();
  EXPECT_EQ(atServer_.packets(), std::vector<std::vector<uint8_t>>{marker});
  EXPECT_EQ(atClient_.packets(), std::vector<std::vector<uint8_t>>{marker});
}

// A client sends its first flight the moment it is connected, which may be before the lite
// server has taken the nomination: the server keeps it and hands it on once connected.
TEST_F(NiceIceTransportTest, ALiteServerKeepsWhatTheClientSendsTheMomentItIsConnected) {
  // Which side finishes first is a matter of timing, so one pass proves little. Each round uses a
  // new pair, and its number is the fill of the packet.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Recorder atClient, atServer;
    auto client = make(IceRole::Controlling, atClient);
    auto server = make(IceRole::Lite, atServer);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(server->start());
    const auto first = datagram(22, 200, static_cast<uint8_t>(round));
    // The client stores this callback. A shared pointer in it would make the client own itself and
    // never be destroyed.
    std::weak_ptr<NiceIceTransport> weakClient = client;
    // Replaces the recorder's sink that make() installed, so atClient gets only ICE states from
    // here on. Sending from inside the state callback is the earliest moment a user of the
    // transport could send.
    client->setSink({[](std::vector<uint8_t>, int64_t) {},
                     [weakClient, first](TransportState state) {
                       auto self = weakClient.lock();
                       if (self && state == TransportState::Connected)
                         self->send(first.data(), first.size());
                     }});
    ASSERT_TRUE(server->connect(client->localCredentials(), {}));
    ASSERT_TRUE(client->connect(server->localCredentials(), server->localCandidates()));
    ASSERT_TRUE(test::waitUntil([&] { return atServer.packetCount() == 1; }));
    EXPECT_EQ(atServer.packets(), std::vector<std::vector<uint8_t>>{first});
    EXPECT_EQ(atServer.states().back(), TransportState::Connected);
    for (const auto& transport : {client, server}) {
      transport->setSink({});
      transport->setIceStateObserver({});
    }
  }
}

// Consent freshness: libnice gives up on a remote that stopped answering after about 10 s.
TEST_F(NiceIceTransportTest, ClientFailsOnceTheServerStopsAnswering) {
  makePair();
  connectPair();
  waitForBothConnected();
  server_->stop();
  // The long bound leaves ample room above the roughly 10 s that the consent check takes.
  ASSERT_TRUE(test::waitUntil([&] { return client_->state() == TransportState::Failed; }, 30s));
  engine_.invoke([] {});
  EXPECT_EQ(atClient_.states().back(), TransportState::Failed);
  const uint8_t packet[] = {0x80, 0};
  EXPECT_FALSE(client_->send(packet, sizeof packet));
}

TEST_F(NiceIceTransportTest, StopDeliversNothingAfterwards) {
  makePair();
  connectPair();
  waitForBothConnected();
  const auto packet = datagram(0x80, 100, 5);
  // The results are ignored and nothing waits for arrival, so some of these packets may still be
  // on their way when the server stops.
  for (int i = 0; i < 50; ++i) client_->send(packet.data(), packet.size());
  server_->stop();
  // Read straight after stop() returns, with no flush in between. A packet handed up later,
  // whether from the first 50 or the next 10, would raise the count and fail the test.
  const size_t atStop = atServer_.packetCount();
  for (int i = 0; i < 10; ++i) client_->send(packet.data(), packet.size());
  flushThreads();
  EXPECT_EQ(atServer_.packetCount(), atStop);
  EXPECT_EQ(server_->state(), TransportState::Closed);
  EXPECT_FALSE(server_->send(packet.data(), packet.size()));
}

TEST_F(NiceIceTransportTest, ReleasesItsSocketsWhenStoppedOrDestroyed) {
  // GLib opens a descriptor of its own with the first agent of the process, and keeps it.
  Recorder atFirst;
  // The returned transport is held only by a temporary and released at the end of this statement,
  // so the baseline is meant to hold just what stays for the life of the process.
  make(IceRole::Lite, atFirst)->start();
  const size_t baseline = openDescriptors();
  for (const bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stopped" : "destroyed");
    makePair();
    connectPair();
    waitForBothConnected();
    // Shows that the pair really holds descriptors, without which the return to the baseline would
    // prove nothing.
    EXPECT_GT(openDescriptors(), baseline);
    if (stopFirst) {
      client_->stop();
      server_->stop();
    }
    // Called by hand to detach the recorders, and before the resets, since it skips null pointers.
    // The framework's own call at the end then finds nothing to do.
    TearDown();
    client_.reset();
    server_.reset();
    // Polled because the descriptors need not all be closed at the moment the last reference is
    // dropped.
    EXPECT_TRUE(test::waitUntil([&] { return openDescriptors() == baseline; }))
        << openDescriptors() << " descriptors open, " << baseline << " before";
  }
}

TEST_F(NiceIceTransportTest, StartFailsOnAnAddressThatIsNotLocal) {
  // The first string is no address at all. The second is well formed but comes from a range
  // reserved for documentation, so no interface should have it.
  for (const char* address : {"not-an-address", "192.0.2.1"}) {
    SCOPED_TRACE(address);
    NiceIceConfig config;
    config.localAddresses = {address};
    auto transport = NiceIceTransport::create(&engine_, network_, config);
    EXPECT_FALSE(transport->start());
    EXPECT_EQ(transport->state(), TransportState::Failed);
    // A failed start must also make connect() refuse, even though the credentials and candidate
    // have a proper form.
    EXPECT_FALSE(transport->connect({"ufrag", "password-of-22-letters"}, {{"127.0.0.1", 9}}));
  }
}

TEST_F(NiceIceTransportTest, GathersOnEveryInterfaceLoopbackIncludedWhenGivenNoAddress) {
  // The default configuration names no local address, which is what asks for all interfaces.
  auto transport = NiceIceTransport::create(&engine_, network_, NiceIceConfig{});
  ASSERT_TRUE(transport->start());
  std::vector<std::string> addresses;
  for (const auto& candidate : transport->localCandidates()) {
    EXPECT_NE(candidate.port, 0);
    addresses.push_back(candidate.address);
  }
  // Only loopback is looked for, as the other addresses depend on the machine that runs the test.
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end())
      << testing::PrintToString(addresses);
}

TEST_F(NiceIceTransportTest, UsesGivenCredentialsAndRefusesToConnectBeforeStart) {
  NiceIceConfig config;
  config.localAddresses = {"127.0.0.1"};
  // Four characters for the fragment and 22 for the password are the shortest lengths that ICE
  // allows.
  config.localCredentials = IceCredentials{"Ab3d", "abcdefghijklmnopqrstuv"};
  auto transport = NiceIceTransport::create(&engine_, network_, config);
  // The refused call must leave the transport usable, since start() is expected to succeed right
  // after it.
  EXPECT_FALSE(transport->connect({"ufrag", "password-of-22-letters"}, {{"127.0.0.1", 9}}));
  ASSERT_TRUE(transport->start());
  EXPECT_EQ(transport->localCredentials().ufrag, "Ab3d");
  EXPECT_EQ(transport->localCredentials().pwd, "abcdefghijklmnopqrstuv");
  const uint8_t packet[] = {0x80, 0};
  // Started but never connected, so there is no selected pair and send() has to report failure.
  EXPECT_FALSE(transport->send(packet, sizeof packet));
}

}  // namespace
}  // namespace platform::rtc
