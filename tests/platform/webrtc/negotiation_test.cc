/*
 * Runs offer/answer rounds between two peer connections in one process, or feeds one connection a
 * handwritten offer, and checks the resulting descriptions, transceivers, channels and statistics.
 * The tests carry each description by hand: the offerer sets its own offer before the other side
 * takes it, and the answer travels back the same way. Each pair reports into recorders given at
 * creation. What they record arrives while the test thread runs on, so the tests poll with
 * waitUntil and read recorder fields under the recorder's mutex.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/sdp.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;

namespace {

// Uses the parse result without a check, so the description must be one that parses. The fragment
// identifies a side, both in the assertions and when a link condition is set between two sides.
std::string ufragOf(const RTCSessionDescription& d) {
  return platform::rtc::parseSdp(d.sdp(), nullptr)->iceCredentials().first;
}

// Locks the recorder's mutex itself, so a caller must not already hold it. Null means that no
// channel has arrived yet, which lets the function serve as a wait condition.
std::shared_ptr<RTCDataChannel> firstRemoteChannel(Recorder& r) {
  std::lock_guard<std::mutex> l(r.mutex);
  return r.remoteChannels.empty() ? nullptr : r.remoteChannels[0];
}

}  // namespace

// The answering side sets a local answer it wrote itself, as the data-channel signalling does
// with its synthesised descriptions: its credentials and sections are taken as they are, and the
// two sides connect by the user fragment it names.
TEST(Negotiation, AcceptsALocalAnswerItDidNotCreate) {
  RTCPeerConnectionFactory factory;
  auto ra = makeRecorder(), rb = makeRecorder();
  // Both sides need this: the answer below carries an a=crypto key and no fingerprint, so the
  // media keys come from the descriptions and not from a DTLS handshake.
  RTCMediaConstraints sdes({}, {{"DtlsSrtpKeyAgreement", "false"}});
  auto a = factory.peerConnectionWithConfiguration(RTCConfiguration(), sdes, ra);
  auto b = factory.peerConnectionWithConfiguration(RTCConfiguration(), sdes, rb);
  a->addTrack(factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "ARDAMSa0"),
              {"ARDAMS"});
  // The track and the channel both exist before the offer is made, so it has two sections, audio
  // at index 0 and application at index 1. The answer below relies on those indexes.
  auto channel = a->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  auto offer = createOffer(*a);
  ASSERT_EQ("", setDescription(*a, offer, true));
  ASSERT_EQ("", setDescription(*b, offer, false));
  // The mids are read back from the offer because the answer has to repeat them, in the BUNDLE
  // group and again in each section.
  auto parsed = platform::rtc::parseSdp(offer->sdp(), nullptr);
  std::string answer =
      "v=0\r\no=- 3956231471104 1 IN IP4 127.0.0.1\r\ns=VideoRoom 498187233001472\r\nt=0 0\r\n"
      "a=msid-semantic: WMS janus\r\na=group:BUNDLE " +
      parsed->media[0].mid + " " + parsed->media[1].mid +
      "\r\n"
      "m=audio 9 RTP/SAVPF 111\r\nc=IN IP4 127.0.0.1\r\na=recvonly\r\na=mid:" +
      parsed->media[0].mid +
      "\r\na=rtcp-mux\r\na=rtcp-xr\r\na=ice-ufrag:hand\r\na=ice-pwd:handwrittenpassword12345\r\n"
      "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "m=application 9 SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\n"
      "a=ice-ufrag:hand\r\na=ice-pwd:handwrittenpassword12345\r\na=mid:" +
      parsed->media[1].mid + "\r\na=recvonly\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  auto local = std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, answer);
  ASSERT_EQ("", setDescription(*b, local, true));
  ASSERT_EQ("", setDescription(*a, local, false));
  // Finding the handwritten fragment here shows that b did not put credentials of its own in its
  // place.
  EXPECT_EQ("hand", ufragOf(*b->localDescription()));
  ASSERT_TRUE(waitUntil([&] { return ra->hasIceState(RTCIceConnectionState::Connected); }));
  ASSERT_TRUE(waitUntil([&] { return firstRemoteChannel(*rb) != nullptr; }));
  // Sending comes only after this wait, since the channel has to be open before sendData can be
  // expected to succeed.
  ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
  EXPECT_TRUE(channel->sendData(RTCDataBuffer(std::string("hello"), true)));
  EXPECT_TRUE(waitUntil([&] { return rb->messageCount() == 1; }));
  // Lives outside the polling lambda, which sets it once a report shows at least one received
  // packet.
  bool audioReceived = false;
  EXPECT_TRUE(waitUntil([&] {
    // The report id is tested first, so packetsReceived is looked up only in reports whose id
    // contains "recv". Other kinds of report need not have that key.
    for (const auto& r : getStats(*b))
      if (r.reportId().find("recv") != std::string::npos &&
          std::atoll(r.values().at("packetsReceived").c_str()) > 0)
        audioReceived = true;
    return audioReceived;
  }));
  a->close();
  b->close();
}

// A later remote offer may add a section: the new mid gets a receiving transceiver, the
// existing ones keep theirs.
TEST(Negotiation, RemoteOfferAddsSectionsByMid) {
  RTCPeerConnectionFactory factory;
  auto ra = makeRecorder(), rb = makeRecorder();
  auto a = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, ra);
  auto b = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, rb);
  // One full round, always offered by a. An ASSERT that fails in here returns from the lambda
  // only, so the test body goes on after it.
  auto exchange = [&] {
    auto offer = createOffer(*a);
    ASSERT_EQ("", setDescription(*a, offer, true));
    ASSERT_EQ("", setDescription(*b, offer, false));
    auto answer = createAnswer(*b);
    ASSERT_EQ("", setDescription(*b, answer, true));
    ASSERT_EQ("", setDescription(*a, answer, false));
  };
  a->addTrack(factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "ARDAMSa0"),
              {"ARDAMS"});
  exchange();
  // The lock is taken anew on each poll and released in between, so that the recorder can be
  // written to while the test waits.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rb->mutex);
    return rb->receivingTransceivers.size() == 1;
  }));
  auto vs = factory.videoSource();
  // SendOnly on a is mirrored on b: the matching transceiver there is expected to end up as
  // RecvOnly.
  a->addTransceiverWithTrack(factory.videoTrackWithSource(vs, "ARDAMSv1"),
                             {RTCRtpTransceiverDirection::SendOnly, {"ARDAMS"}});
  exchange();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rb->mutex);
    return rb->receivingTransceivers.size() == 2;
  }));
  // Keeps transceiver order, so comparing the two lists checks the order as well as the mids. That
  // is what makes index 1 the video section on both sides below.
  auto mids = [](RTCPeerConnection& pc) {
    std::vector<std::string> out;
    for (auto& t : pc.transceivers()) out.push_back(t->mid());
    return out;
  };
  EXPECT_EQ(mids(*a), mids(*b));
  EXPECT_EQ(2u, b->transceivers().size());
  EXPECT_EQ(RTCRtpMediaType::Video, b->transceivers()[1]->mediaType());
  EXPECT_EQ(RTCRtpTransceiverDirection::RecvOnly, b->transceivers()[1]->currentDirection());
  // Removing the track makes the section inactive and the receiver goes away on B.
  ASSERT_TRUE(a->removeTrack(a->transceivers()[1]->sender()));
  // Removing the track changes only a. The other side learns of it through another round of
  // descriptions.
  exchange();
  EXPECT_NE(std::string::npos, b->remoteDescription()->sdp().find("a=inactive"));
  a->close();
  b->close();
}

// SCTP retransmits what the link loses: a reliable channel delivers everything in order over a
// lossy link, and a large message arrives whole.
TEST(Negotiation, ReliableChannelSurvivesLoss) {
  RTCPeerConnectionFactory factory;
  auto ra = makeRecorder(), rb = makeRecorder();
  auto a = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, ra);
  auto b = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, rb);
  auto channel = a->dataChannelForLabel("reliable", RTCDataChannelConfiguration());
  auto offer = createOffer(*a);
  ASSERT_EQ("", setDescription(*a, offer, true));
  ASSERT_EQ("", setDescription(*b, offer, false));
  auto answer = createAnswer(*b);
  ASSERT_EQ("", setDescription(*b, answer, true));
  ASSERT_EQ("", setDescription(*a, answer, false));
  ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(waitUntil([&] { return firstRemoteChannel(*rb) != nullptr; }));
  auto& net = platform::LoopbackNetwork::instance();
  // The link is made worse only after the channel has opened, so connection setup runs over an
  // undisturbed link and the loss falls on the messages. The two fragments name the ends of the
  // link.
  net.setLinkConditionBetween(ufragOf(*offer), ufragOf(*answer), {15, 5, 5});
  // Fifty short texts, m0 to m49, followed by one large message, make the 51 that are awaited
  // below.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(channel->sendData(RTCDataBuffer("m" + std::to_string(i), false)));
  std::string big(100000, 'z');
  ASSERT_TRUE(channel->sendData(RTCDataBuffer(big, true)));
  // Beyond the announced maximum message size a message is refused.
  EXPECT_FALSE(channel->sendData(RTCDataBuffer(std::string(262145, 'y'), true)));
  EXPECT_TRUE(
      waitUntil([&] { return rb->messageCount() == 51; }, std::chrono::milliseconds(20000)));
  // The network object is reached through a shared instance, so the condition is put back to its
  // default and does not stay behind on this link.
  net.setLinkConditionBetween(ufragOf(*offer), ufragOf(*answer), {});
  std::lock_guard<std::mutex> l(rb->mutex);
  // Stops the test before the indexed reads below could run past the end.
  ASSERT_EQ(51u, rb->messages.size());
  // The position in the list is the order of arrival, so entry i has to be the text sent in step
  // i.
  for (int i = 0; i < 50; ++i) EXPECT_EQ("m" + std::to_string(i), rb->messages[i].text);
  EXPECT_EQ(big, rb->messages[50].text);
  a->close();
  b->close();
}

// The subscriber of the data-channel mode asks for an offer that it never applies, then takes
// the server's offer, whose sections come in another order: its transceivers take the mids and
// kinds of that offer.
TEST(Negotiation, UnappliedOfferLeavesMidsToTheRemoteOffer) {
  RTCPeerConnectionFactory factory;
  auto ra = makeRecorder(), rb = makeRecorder();
  auto server = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, ra);
  auto client = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, rb);
  // The channel itself is not used. It is created so that the client's own offer has an
  // application section, which is checked below.
  client->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  // This offer is never passed to setDescription, so its mids must not bind the client when the
  // server's offer arrives.
  auto own = createOffer(*client, RTCMediaConstraints({{"OfferToReceiveAudio", "true"},
                                                       {"OfferToReceiveVideo", "true"},
                                                       {"data", "true"}},
                                                      {}));
  ASSERT_TRUE(own);
  EXPECT_NE(std::string::npos, own->sdp().find("m=application"));
  auto vs = factory.videoSource();
  // Video is added before audio, and the order of these calls is meant to shape the order of the
  // server's sections.
  server->addTransceiverWithTrack(factory.videoTrackWithSource(vs, "janusv0"),
                                  {RTCRtpTransceiverDirection::SendOnly, {"janus"}});
  server->addTransceiverWithTrack(
      factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "janusa0"),
      {RTCRtpTransceiverDirection::SendOnly, {"janus"}});
  server->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  auto offer = createOffer(*server);
  ASSERT_EQ("", setDescription(*server, offer, true));
  ASSERT_EQ("", setDescription(*client, offer, false));
  auto answer = createAnswer(*client);
  ASSERT_EQ("", setDescription(*client, answer, true));
  ASSERT_EQ("", setDescription(*server, answer, false));
  auto remote = platform::rtc::parseSdp(offer->sdp(), nullptr);
  for (auto& t : client->transceivers()) {
    // A transceiver whose mid is not in the server's offer yields null here, and the assertion
    // stops before the pointer is used.
    auto* section = remote->mediaByMid(t->mid());
    ASSERT_TRUE(section) << t->mid();
    EXPECT_EQ(section->kind, t->mediaType() == RTCRtpMediaType::Video ? "video" : "audio");
  }
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rb->mutex);
    return rb->receivingTransceivers.size() == 2;
  }));
  server->close();
  client->close();
}

// A video offer with several codecs is answered with the first one whose payload format the
// engine carries (H.264 in fragmentation-unit mode, H.265, H.263), any H.264 next, else the
// first video codec offered.
TEST(Negotiation, VideoAnswerTakesTheCodecThePacketizerWrites) {
  // The formats are the payload types in offered order, and chosen is the one that must lead the
  // answer. With "96 102 104", 104 wins because it is H.264 in mode 1. With "96 98 104", H.263 at
  // 98 wins because it is offered before 104. With "96 98", both VP8, the first one stays. The
  // lower-case h265 in the last case checks that codec names match whatever their case.
  struct Case {
    const char* formats;
    std::vector<std::string> rtpmaps;
    int chosen;
  } cases[] = {
      {"96 102 104", {"96 VP8/90000", "102 H264/90000", "104 H264/90000"}, 104},
      {"96 102", {"96 VP8/90000", "102 H264/90000"}, 102},
      {"96 98", {"96 VP8/90000", "98 VP8/90000"}, 96},
      {"96 98 104", {"96 VP8/90000", "98 H263/90000", "104 H264/90000"}, 98},
      {"104 100", {"104 H264/90000", "100 H265/90000"}, 104},
      {"102 100", {"102 H264/90000", "100 h265/90000"}, 100},
  };
  for (const auto& c : cases) {
    std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF " +
        std::string(c.formats) +
        "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:sha-256 " +
        platform::rtc::randomFingerprint() +
        "\r\na=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n";
    for (const auto& r : c.rtpmaps) offer += "a=rtpmap:" + r + "\r\n";
    // Both lines go into each offer, even where 102 or 104 is not offered. They fix 102 as
    // packetization mode 0 and 104 as mode 1, the difference that decides the first case.
    offer +=
        "a=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n"
        "a=fmtp:104 packetization-mode=1;profile-level-id=42e01f\r\n";
    // A new factory and connection for each case, so no codec choice carries over from the one
    // before.
    RTCPeerConnectionFactory factory;
    auto pc = factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, makeRecorder());
    ASSERT_EQ("",
              setDescription(*pc, std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, offer),
                             false))
        << c.formats;
    // The answer is only created, not applied, because its list of formats is all that is checked.
    auto answer = platform::rtc::parseSdp(createAnswer(*pc)->sdp(), nullptr);
    ASSERT_TRUE(answer);
    ASSERT_EQ(1u, answer->media.size());
    ASSERT_FALSE(answer->media[0].formats.empty());
    EXPECT_EQ(std::to_string(c.chosen), answer->media[0].formats[0]) << c.formats;
    pc->close();
  }
}
