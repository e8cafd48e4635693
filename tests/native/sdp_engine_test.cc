// The synthesised descriptions, exactly as the synthesis core writes them, applied to the
// engine in every key-exchange mode: the client accepts them, and with a server endpoint that
// speaks the same texts the connection comes up and carries the signalling data channel.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "native/auric_core.h"
#include "native/core_log.h"
#include "platform/webrtc/server_endpoint.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;

namespace {

const char* kServerUfrag = "SrvU";
const char* kServerPwd = "ServerIcePassword0123456";
const char* kServerKey = "c2VydmVyIHNkZXMga2V5IGZvciB0aGUgdGVzdHMhIQ";

// One side's engine set up for a key-exchange mode.
struct Side {
  explicit Side(const std::string& mode)
      : constraints({}, {{"DtlsSrtpKeyAgreement", mode == "dtls" ? "true" : "false"}}) {
    RTCPeerConnectionFactoryOptions options;
    options.disableEncryption = mode == "none";
    factory.setOptions(options);
  }
  RTCPeerConnectionFactory factory;
  RTCMediaConstraints constraints;
};

// The server's descriptions name the certificate its endpoint really handshakes with.
SyntheSdpParams serverParams(const std::string& mode, const std::string& role,
                             platform::ServerEndpoint& endpoint) {
  std::string fingerprint = endpoint.localTransport().fingerprint;
  fingerprint.erase(0, fingerprint.find(' ') + 1);  // the digest without its algorithm
  return SyntheSdpParams::initWithIp(std::string("127.0.0.1"), 8610, kServerUfrag, kServerPwd, role,
                                     mode == "sdes" ? kServerKey : fingerprint);
}

std::shared_ptr<RTCSessionDescription> description(RTCSdpType type,
                                                   const std::optional<std::string>& text) {
  return std::make_shared<RTCSessionDescription>(type, text.value_or(""));
}

bool isOpen(const std::shared_ptr<RTCDataChannel>& channel) {
  return channel->readyState() == RTCDataChannelState::Open;
}

// The server's end of the signalling channel, once the client's channel reached it and opened.
bool serverChannelOpens(Recorder& server) {
  return waitUntil([&] {
    std::lock_guard<std::mutex> l(server.mutex);
    return server.remoteChannels.size() == 1 && isOpen(server.remoteChannels[0]);
  });
}

class SynthesisOnEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { setCoreLogThreshold(1 << 30); }
  void TearDown() override { setCoreLogThreshold(8); }

  std::string mode() const { return GetParam(); }
  Side client{GetParam()}, server{GetParam()};
  AuricCore core{GetParam(), false};
};

// The publisher's offer is the engine's own; its answer is synthesised from the offer's facts.
TEST_P(SynthesisOnEngine, PublisherAnswerIsAcceptedAndConnects) {
  auto rc = makeRecorder(), rs = makeRecorder();
  auto pub =
      client.factory.peerConnectionWithConfiguration(RTCConfiguration(), client.constraints, rc);
  pub->addTrack(client.factory.audioTrackWithSource(
                    client.factory.audioSourceWithConstraints(RTCMediaConstraints()), "a0"),
                {"s0"});
  pub->addTrack(client.factory.videoTrackWithSource(client.factory.videoSource(), "v0"), {"s0"});
  auto signal = pub->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  auto offer = createOffer(*pub);
  ASSERT_TRUE(offer);
  ASSERT_EQ("", setDescription(*pub, offer, true));
  ASSERT_TRUE(core.parsePublisherOfferSdp(offer->sdp(), "h264", "opus", 96, 111));

  auto endpoint =
      platform::ServerEndpoint::create(server.factory, RTCConfiguration(), server.constraints, rs);
  auto text =
      core.mockPublisherAnswerSdp(serverParams(mode(), "passive", *endpoint), true, true, false);
  ASSERT_TRUE(text);
  auto answer = description(RTCSdpType::Answer, text);
  ASSERT_EQ("", setDescription(*endpoint->connection(), offer, false));
  ASSERT_EQ("", setDescription(*endpoint->connection(), answer, true));
  ASSERT_EQ("", setDescription(*pub, answer, false)) << *text;

  EXPECT_TRUE(waitUntil([&] { return rc->hasIceState(RTCIceConnectionState::Connected); }));
  EXPECT_TRUE(waitUntil([&] { return isOpen(signal); }));
  EXPECT_TRUE(serverChannelOpens(*rs));
  pub->close();
  endpoint->close();
}

// The subscriber's remote offer and local answer are both synthesised: the offer from the
// server's parameters, the answer from the facts of the subscriber connection's own offer.
TEST_P(SynthesisOnEngine, SubscriberOfferAndAnswerAreAcceptedAndConnect) {
  auto rc = makeRecorder(), rs = makeRecorder();
  auto sub =
      client.factory.peerConnectionWithConfiguration(RTCConfiguration(), client.constraints, rc);
  RTCRtpTransceiverInit recvOnly;
  recvOnly.direction = RTCRtpTransceiverDirection::RecvOnly;
  sub->addTransceiverOfType(RTCRtpMediaType::Audio, recvOnly);
  sub->addTransceiverOfType(RTCRtpMediaType::Video, recvOnly);
  auto signal = sub->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  signal->setDelegate(rc);
  auto own = createOffer(*sub);
  ASSERT_TRUE(own);
  // The H.264 level comes from the publisher's facts; an offer of this engine lists the same.
  ASSERT_TRUE(core.parsePublisherOfferSdp(own->sdp(), "h264", "opus", 96, 111));
  ASSERT_TRUE(core.parseSubscriberAnswerSdp(own->sdp(), "h264", "opus", 96, 111));

  auto endpoint =
      platform::ServerEndpoint::create(server.factory, RTCConfiguration(), server.constraints, rs);
  auto offerText = core.mockSubscriberAnswerSdp(serverParams(mode(), "actpass", *endpoint), {1001},
                                                {2001}, {3001}, true, true, true, 1);
  ASSERT_TRUE(offerText);
  const SdpInfo& facts = core.subscriberInfo();
  auto clientParams =
      SyntheSdpParams::initWithIp(std::string("127.0.0.1"), 8610, facts.video_ice_ufrag,
                                  facts.video_ice_pwd, "active", facts.video_hash);
  auto answerText = core.mockSubscriberOfferSdp(clientParams, true, true, true, 1);
  ASSERT_TRUE(answerText);
  auto offer = description(RTCSdpType::Offer, offerText);
  auto answer = description(RTCSdpType::Answer, answerText);

  ASSERT_EQ("", setDescription(*endpoint->connection(), offer, true));
  ASSERT_EQ("", setDescription(*sub, offer, false)) << *offerText;
  ASSERT_EQ("", setDescription(*sub, answer, true)) << *answerText;
  ASSERT_EQ("", setDescription(*endpoint->connection(), answer, false));

  EXPECT_TRUE(waitUntil([&] { return rc->hasIceState(RTCIceConnectionState::Connected); }));
  EXPECT_TRUE(waitUntil([&] { return isOpen(signal); }));
  EXPECT_TRUE(serverChannelOpens(*rs));
  sub->close();
  endpoint->close();
}

INSTANTIATE_TEST_SUITE_P(KeyExchange, SynthesisOnEngine, ::testing::Values("dtls", "sdes", "none"),
                         [](const auto& info) { return info.param; });

}  // namespace
