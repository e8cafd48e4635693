// Two connections over real UDP sockets on 127.0.0.1, each of its own factory (so each with
// its own certificate), through the whole stack: ICE, then DTLS-SRTP, SDES-SRTP or plain RTP,
// and SCTP for the data channels.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

enum class Mode { Dtls, Sdes, None };

class CountingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override { frames++; }
  std::atomic<int> frames{0};
};

platform::rtc::PacketNetworkSettings udpOnLoopback() {
  platform::rtc::PacketNetworkSettings settings;
  settings.network = platform::rtc::PacketNetwork::Udp;
  settings.udpAddress = "127.0.0.1";
  return settings;
}

// One side: its factory on UDP, its connection, and the camera and microphone it publishes.
struct Side {
  Side(Mode mode, const RTCConfiguration& configuration,
       const platform::rtc::PacketNetworkSettings& network = udpOnLoopback()) {
    factory.setPacketNetworkSettings(network);
    RTCPeerConnectionFactoryOptions options;
    options.disableEncryption = mode == Mode::None;
    factory.setOptions(options);
    RTCMediaConstraints constraints(
        {}, {{"DtlsSrtpKeyAgreement", mode == Mode::Dtls ? "true" : "false"}});
    pc = factory.peerConnectionWithConfiguration(configuration, constraints, recorder);
  }
  ~Side() {
    if (pc) pc->close();
  }
  void publish() {
    auto source = factory.videoSource();
    source->adaptOutputFormatToWidth(320, 240, 30);
    pc->addTrack(factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "a0"),
                 {"stream"});
    pc->addTrack(factory.videoTrackWithSource(source, "v0"), {"stream"});
  }
  std::shared_ptr<RTCVideoTrack> remoteVideo() {
    std::lock_guard<std::mutex> l(recorder->mutex);
    for (auto& t : recorder->receivingTransceivers)
      if (t->mediaType() == RTCRtpMediaType::Video)
        return std::dynamic_pointer_cast<RTCVideoTrack>(t->receiver()->track());
    return nullptr;
  }
  std::shared_ptr<RTCDataChannel> remoteChannel() {
    std::lock_guard<std::mutex> l(recorder->mutex);
    return recorder->remoteChannels.empty() ? nullptr : recorder->remoteChannels[0];
  }
  std::vector<RTCIceConnectionState> iceStates() {
    std::lock_guard<std::mutex> l(recorder->mutex);
    return recorder->iceStates;
  }

  RTCPeerConnectionFactory factory;
  std::shared_ptr<Recorder> recorder = makeRecorder();
  std::shared_ptr<RTCPeerConnection> pc;
};

struct Call {
  explicit Call(Mode mode, const RTCConfiguration& configuration = RTCConfiguration())
      : a(mode, configuration), b(mode, configuration) {}

  using Munge = std::function<void(std::string&)>;
  // Offer from a, answer from b; `mungeAnswer` changes the answer before a takes it,
  // `mungeOffer` the offer before b does.
  void negotiate(const Munge& mungeAnswer = {}, const Munge& mungeOffer = {}) {
    auto offer = createOffer(*a.pc);
    ASSERT_TRUE(offer);
    offerSdp = offer->sdp();
    ASSERT_EQ("", setDescription(*a.pc, offer, true));
    std::string offerText = offerSdp;
    if (mungeOffer) mungeOffer(offerText);
    ASSERT_EQ("", setDescription(
                      *b.pc, std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, offerText),
                      false));
    auto answer = createAnswer(*b.pc);
    ASSERT_TRUE(answer);
    ASSERT_EQ("", setDescription(*b.pc, answer, true));
    std::string text = answer->sdp();
    if (mungeAnswer) mungeAnswer(text);
    ASSERT_EQ(
        "", setDescription(*a.pc, std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, text),
                           false));
  }

  Side a, b;
  std::string offerSdp;
};

std::map<std::string, std::string> reportOfType(const std::vector<RTCLegacyStatsReport>& reports,
                                                const std::string& type) {
  for (const auto& r : reports)
    if (r.type() == type) return r.values();
  return {};
}

int64_t num(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? -1 : std::atoll(it->second.c_str());
}

int64_t bytesReceived(RTCPeerConnection& pc) {
  return num(reportOfType(getStats(pc), "googCandidatePair"), "bytesReceived");
}

std::string modeName(const testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::Dtls:
      return "Dtls";
    case Mode::Sdes:
      return "Sdes";
    case Mode::None:
      return "None";
  }
  return "Unknown";
}

}  // namespace

class SecureTransportOverUdp : public ::testing::TestWithParam<Mode> {};

// Each key exchange carries media (first frames both ways, statistics moving) and a data
// channel's messages both ways, between two connections that find each other by the host
// candidates of their descriptions.
TEST_P(SecureTransportOverUdp, CarriesMediaAndDataChannelsBothWays) {
  Call call(GetParam());
  call.a.publish();
  call.b.publish();
  auto channel = call.a.pc->dataChannelForLabel("chat", RTCDataChannelConfiguration());
  ASSERT_TRUE(channel);
  channel->setDelegate(call.a.recorder);
  call.negotiate();
  EXPECT_NE(std::string::npos, call.offerSdp.find("a=candidate:1 1 udp 2122260223 127.0.0.1 "));

  std::shared_ptr<CountingRenderer> renderers[2] = {std::make_shared<CountingRenderer>(),
                                                    std::make_shared<CountingRenderer>()};
  Side* sides[2] = {&call.a, &call.b};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(waitUntil([&] { return sides[i]->remoteVideo() != nullptr; }));
    sides[i]->remoteVideo()->addRenderer(renderers[i]);
  }
  for (auto& renderer : renderers)
    ASSERT_TRUE(waitUntil([&] { return renderer->frames > 5; }, 10s));

  ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(waitUntil([&] { return call.b.remoteChannel() != nullptr; }));
  auto remote = call.b.remoteChannel();
  ASSERT_TRUE(waitUntil([&] { return remote->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(channel->sendData(RTCDataBuffer(std::string("from a"), false)));
  ASSERT_TRUE(remote->sendData(RTCDataBuffer(std::string("from b"), false)));
  ASSERT_TRUE(waitUntil([&] { return call.b.recorder->messageCount() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return call.a.recorder->messageCount() == 1; }));
  EXPECT_EQ("from a", call.b.recorder->messages[0].text);
  EXPECT_EQ("from b", call.a.recorder->messages[0].text);

  for (Side* side : sides) {
    auto pair = reportOfType(getStats(*side->pc), "googCandidatePair");
    EXPECT_EQ("true", pair["googActiveConnection"]);
    EXPECT_NE(std::string::npos, pair["googRemoteAddress"].find("127.0.0.1:"));
    const int64_t before = num(pair, "bytesReceived");
    EXPECT_GT(before, 0);
    EXPECT_GT(num(pair, "packetsSent"), 0);
    ASSERT_TRUE(waitUntil([&] { return bytesReceived(*side->pc) > before; }));
  }
}

INSTANTIATE_TEST_SUITE_P(KeyExchange, SecureTransportOverUdp,
                         ::testing::Values(Mode::Dtls, Mode::Sdes, Mode::None), modeName);

// On UDP the ICE states come in order, each once: the offerer, which nominates, completes.
TEST(IceOverUdp, ReportsItsStatesInOrder) {
  Call call(Mode::Dtls);
  call.a.pc->dataChannelForLabel("x", RTCDataChannelConfiguration());
  call.negotiate();
  using S = RTCIceConnectionState;
  ASSERT_TRUE(waitUntil([&] { return call.a.recorder->hasIceState(S::Completed); }));
  ASSERT_TRUE(waitUntil([&] { return call.b.recorder->hasIceState(S::Connected); }));
  EXPECT_EQ((std::vector<S>{S::Checking, S::Connected, S::Completed}), call.a.iceStates());
  const auto atB = call.b.iceStates();
  ASSERT_GE(atB.size(), 2u);
  EXPECT_EQ((std::vector<S>{S::Checking, S::Connected}),
            std::vector<S>(atB.begin(), atB.begin() + 2));
}

// Candidates that lead nowhere on both sides (neither can find the other through the other's
// checks): the connection fails once the check time-out has passed, and never connects.
TEST(IceOverUdp, UnreachableRemoteCandidatesFailInBoundedTime) {
  RTCConfiguration quick;
  quick.setIceCheckTimeoutMs(1500);
  Call call(Mode::Dtls, quick);
  call.a.pc->dataChannelForLabel("x", RTCDataChannelConfiguration());
  const auto started = std::chrono::steady_clock::now();
  // Every candidate port becomes the discard port, where nothing answers.
  const auto toDiscardPort = [](std::string& sdp) {
    const std::string marker = "a=candidate:1 1 udp 2122260223 127.0.0.1 ";
    for (size_t at = sdp.find(marker); at != std::string::npos; at = sdp.find(marker, at + 1)) {
      const size_t port = at + marker.size();
      sdp.replace(port, sdp.find(' ', port) - port, "9");
    }
  };
  call.negotiate(toDiscardPort, toDiscardPort);
  ASSERT_TRUE(
      waitUntil([&] { return call.a.recorder->hasIceState(RTCIceConnectionState::Failed); }, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_FALSE(call.a.recorder->hasIceState(RTCIceConnectionState::Connected));
  EXPECT_EQ(RTCPeerConnectionState::Failed, call.a.pc->connectionState());
}

// A certificate that is not the one the remote description names fails the connection on the
// side that checks it, although ICE connected.
TEST(DtlsOverUdp, FingerprintMismatchFailsTheConnection) {
  Call call(Mode::Dtls);
  auto channel = call.a.pc->dataChannelForLabel("x", RTCDataChannelConfiguration());
  call.negotiate([](std::string& answer) {
    const std::string line = "a=fingerprint:sha-256 ";
    for (size_t at = answer.find(line); at != std::string::npos; at = answer.find(line, at + 1)) {
      char& digit = answer[at + line.size()];
      digit = digit == 'A' ? 'B' : 'A';
    }
  });
  using S = RTCIceConnectionState;
  ASSERT_TRUE(waitUntil([&] { return call.a.recorder->hasIceState(S::Failed); }, 15s));
  EXPECT_TRUE(call.a.recorder->hasIceState(S::Connected));
  EXPECT_EQ(RTCPeerConnectionState::Failed, call.a.pc->connectionState());
  EXPECT_NE(RTCDataChannelState::Open, channel->readyState());
}

// The factory's address and port range are where the sockets open; an address that is not
// this machine's fails the connection instead of leaving it new.
TEST(IceOverUdp, SocketsOpenOnTheFactorysAddressAndPortRange) {
  auto ranged = udpOnLoopback();
  ranged.udpPortMin = 47100;
  ranged.udpPortMax = 47199;
  Side side(Mode::Dtls, RTCConfiguration(), ranged);
  side.pc->dataChannelForLabel("x", RTCDataChannelConfiguration());
  auto offer = createOffer(*side.pc);
  ASSERT_TRUE(offer);
  const std::string marker = "a=candidate:1 1 udp 2122260223 127.0.0.1 ";
  const size_t at = offer->sdp().find(marker);
  ASSERT_NE(std::string::npos, at) << offer->sdp();
  const int port = std::atoi(offer->sdp().c_str() + at + marker.size());
  EXPECT_GE(port, 47100);
  EXPECT_LE(port, 47199);

  auto elsewhere = udpOnLoopback();
  elsewhere.udpAddress = "192.0.2.1";  // a documentation address, never local
  Side a(Mode::Dtls, RTCConfiguration(), elsewhere), b(Mode::Dtls, RTCConfiguration());
  a.pc->dataChannelForLabel("x", RTCDataChannelConfiguration());
  auto unusable = createOffer(*a.pc);
  ASSERT_TRUE(unusable);
  EXPECT_EQ(std::string::npos, unusable->sdp().find("a=candidate:"));
  ASSERT_EQ("", setDescription(*a.pc, unusable, true));
  ASSERT_EQ("", setDescription(*b.pc, unusable, false));
  auto answer = createAnswer(*b.pc);
  ASSERT_EQ("", setDescription(*b.pc, answer, true));
  ASSERT_EQ("", setDescription(*a.pc, answer, false));
  EXPECT_TRUE(waitUntil([&] { return a.recorder->hasIceState(RTCIceConnectionState::Failed); }));
}
