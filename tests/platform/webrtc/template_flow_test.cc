/*
 * Runs a publisher, a subscriber and a server endpoint for each of them in one process, with the
 * subscriber's pair negotiated from hand-written SDP. The two string builders give the offer and
 * the answer, which must agree with each other in mids, section order, crypto suite and SCTP port.
 * The test negotiates the publisher first, because its SSRC is needed to set up forwarding to the
 * subscriber. From then on callbacks fill the recorders while the test polls them with waitUntil,
 * so their lists are read under the recorder's mutex. The literal 178340844 ties the offer, the
 * forwarding call and the statistics check together.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/webrtc/sdp.h"
#include "platform/webrtc/server_endpoint.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;

namespace {

// Counts the frames delivered to it and ignores their content. The counter is atomic because the
// test polls it while frames are still coming in.
class CountingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override { frames++; }
  std::atomic<int> frames{0};
};

// Every media section of both descriptions carries this same line, so the address cannot tell the
// two ends apart; the ufrag and password do.
const char* kCandidate = "a=candidate:1 1 udp 2013266431 127.0.0.1 8610 typ host\r\n";

// A subscriber offer in the shape the data-channel signalling synthesises: SDES, one audio and
// one video stream with FlexFEC, the service-level extension, then the application section.
std::string subscriberOffer(const std::string& ufrag, const std::string& pwd) {
  // Repeated unchanged in all three sections, since BUNDLE 0 1 2 puts them on one transport.
  std::string ice =
      "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=ice-options:trickle\r\n";
  // With SDES each side announces the key it sends with, so this one differs from the answer's,
  // while the tag 0 and the suite must be the same in both.
  std::string crypto =
      "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:c2VydmVyc2lkZWtleXNlcnZlcnNpZGVrZXlzZXJ2\r\n";
  // Audio and video both name the stream janus in their msid lines, which is why the test expects
  // a single added stream for two tracks.
  return std::string(
             "v=0\r\no=- 3956231471104 1 IN IP4 127.0.0.1\r\ns=VideoRoom 498187233001472\r\n"
             "t=0 0\r\na=msid-semantic: WMS janus\r\na=group:BUNDLE 0 1 2\r\n") +
         "m=audio 9 RTP/SAVPF 111\r\nc=IN IP4 127.0.0.1\r\na=feedstream-key:1319_0\r\n"
         "a=sendonly\r\na=mid:0\r\na=rtcp-mux\r\na=rtcp-xr\r\n" +
         ice + crypto +
         "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtcp-fb:111 nack\r\na=ssrc:400575945 cname:janusaudio\r\n"
         "a=ssrc:400575945 msid:janus janusa0\r\na=ssrc:400575945 mslabel:janus\r\n"
         "a=ssrc:400575945 label:janusa0\r\n" +
         kCandidate +
         "m=video 9 RTP/SAVPF 96 35\r\nc=IN IP4 127.0.0.1\r\na=feedstream-key:1319_1\r\n"
         "a=sendonly\r\na=mid:1\r\na=extmap:8 urn:ietf:params:rtp-hdrext:qrtc_ext_sli\r\n"
         "a=rtcp-mux\r\na=rtcp-xr\r\n" +
         ice + crypto +
         "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
         "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
         "a=rtpmap:35 flexfec-03/90000\r\na=fmtp:35 repair-window=10000000\r\n"
         "a=rtpmap:35 flexfec-03/90000\r\na=ssrc-group:FEC-FR 741952737 178340844\r\n"
         "a=ssrc:741952737 cname:janusvideo\r\na=ssrc:741952737 msid:janus janusv0\r\n"
         "a=ssrc:178340844 cname:janusvideo\r\na=ssrc:178340844 msid:janus janusv0\r\n"
         "a=ssrc:178340844 mslabel:janus\r\na=ssrc:178340844 label:janusv0\r\n" +
         kCandidate +
         "m=application 9 SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\na=mid:2\r\n"
         "a=sendonly\r\n" +
         ice + crypto + "a=sctmap:5000 webrtc-datachannel 16\r\n" + kCandidate;
}

// The subscriber's local answer as the data-channel signalling writes it, with the client's
// own credentials.
std::string subscriberAnswer(const std::string& ufrag, const std::string& pwd) {
  std::string ice =
      "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=ice-options:trickle\r\n";
  std::string crypto =
      "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:Y2xpZW50c2lkZWtleWNsaWVudHNpZGVrZXljbGll\r\n";
  // Mirrors the offer: the same mids in the same order, with recvonly against its sendonly. It has
  // no ssrc lines because this side sends no media. The SCTP port is given as sctp-port:5000 where
  // the offer writes sctmap:5000; both forms must name the same port.
  return std::string(
             "v=0\r\no=- 3956231471104 1 IN IP4 127.0.0.1\r\ns=VideoRoom 498187233001472\r\n"
             "t=0 0\r\na=msid-semantic: WMS janus\r\na=group:BUNDLE 0 1 2\r\n") +
         "m=audio 9 RTP/SAVPF 111\r\nc=IN IP4 127.0.0.1\r\na=feedstream-key:1319_0\r\n"
         "a=recvonly\r\na=mid:0\r\na=rtcp-mux\r\na=rtcp-xr\r\n" +
         ice + crypto +
         "a=rtpmap:111 opus/48000/2\r\na=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n" +
         kCandidate +
         "m=video 9 RTP/SAVPF 96 35\r\nc=IN IP4 127.0.0.1\r\na=feedstream-key:1319_1\r\n"
         "a=recvonly\r\na=mid:1\r\na=rtcp-mux\r\na=rtcp-xr\r\n" +
         ice + crypto +
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;profile-level-id=640c1f;"
         "packetization-mode=1\r\na=rtpmap:35 flexfec-03/90000\r\n" +
         kCandidate + "m=application 9 SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\n" + ice +
         crypto + "a=mid:2\r\na=recvonly\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

}  // namespace

// The data-channel mode end to end on synthesised descriptions: the server endpoint applies
// the subscriber offer as its own local description and the client applies the synthesised
// answer as its own, neither of them written by the engine; they connect by the credentials
// in those texts, open the signalling channel, and the publisher's video is forwarded to the
// SSRC the offer announced.
TEST(TemplateFlow, SynthesisedDescriptionsOnBothSides) {
  RTCPeerConnectionFactory clientFactory, serverFactory;
  // Turning DTLS key agreement off selects SDES, which the a=crypto lines in the synthesised texts
  // rely on.
  RTCMediaConstraints sdes({}, {{"DtlsSrtpKeyAgreement", "false"}});
  // One recorder for each connection: rp and rs for the client's publisher and subscriber, rsp and
  // rsub for their server counterparts.
  auto rp = makeRecorder(), rs = makeRecorder(), rsp = makeRecorder(), rsub = makeRecorder();
  // Publisher side, as in the default flow.
  auto pub = clientFactory.peerConnectionWithConfiguration(RTCConfiguration(), sdes, rp);
  auto vs = clientFactory.videoSource();
  pub->addTrack(clientFactory.videoTrackWithSource(vs, "ARDAMSv0"), {"ARDAMS"});
  auto serverPub = platform::ServerEndpoint::create(serverFactory, RTCConfiguration(), sdes, rsp);
  auto offer = createOffer(*pub);
  ASSERT_EQ("", setDescription(*pub, offer, true));
  ASSERT_EQ("", setDescription(*serverPub->connection(), offer, false));
  auto answer = createAnswer(*serverPub->connection());
  ASSERT_EQ("", setDescription(*serverPub->connection(), answer, true));
  ASSERT_EQ("", setDescription(*pub, answer, false));
  // Video is the publisher's only track, so media[0] is its section; at(0) throws if the offer
  // announced no SSRC.
  uint32_t publisherSsrc =
      platform::rtc::parseSdp(offer->sdp(), nullptr)->media[0].primarySsrcs().at(0);

  // Subscriber side on synthesised texts.
  auto sub = clientFactory.peerConnectionWithConfiguration(RTCConfiguration(), sdes, rs);
  // Created before any description is applied, and given its delegate at once, so that no message
  // can arrive before rs is listening.
  auto signal = sub->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  signal->setDelegate(rs);
  auto serverSub = platform::ServerEndpoint::create(serverFactory, RTCConfiguration(), sdes, rsub);
  auto remoteOffer = std::make_shared<RTCSessionDescription>(
      RTCSdpType::Offer, subscriberOffer("Sv1x", "serversecretpassword0123"));
  auto localAnswer = std::make_shared<RTCSessionDescription>(
      RTCSdpType::Answer, subscriberAnswer("Cl2y", "clientsecretpassword0123"));
  // Each side needs the offer before the answer: the server as local then remote, the client as
  // remote then local. Both ends get the same description objects, so their credentials match.
  ASSERT_EQ("", setDescription(*serverSub->connection(), remoteOffer, true));
  ASSERT_EQ("", setDescription(*sub, remoteOffer, false));
  ASSERT_EQ("", setDescription(*sub, localAnswer, true));
  ASSERT_EQ("", setDescription(*serverSub->connection(), localAnswer, false));
  // Maps the publisher's SSRC to the one in the offer. If that number changes in the offer, change
  // it here and in the report id below as well.
  serverPub->forwardMedia(publisherSsrc, serverSub, 178340844);

  ASSERT_TRUE(waitUntil([&] { return rs->hasIceState(RTCIceConnectionState::Connected); }));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rsub->mutex);
    return rsub->remoteChannels.size() == 1;
  }));
  ASSERT_TRUE(waitUntil([&] { return signal->readyState() == RTCDataChannelState::Open; }));
  // The pointer is copied out under the lock, so the later waits use the channel without holding
  // the mutex that the callbacks need.
  std::shared_ptr<RTCDataChannel> serverSignal;
  {
    std::lock_guard<std::mutex> l(rsub->mutex);
    serverSignal = rsub->remoteChannels[0];
  }
  EXPECT_EQ("QRTC_CLIENT_SIGNAL", serverSignal->label());
  ASSERT_TRUE(waitUntil([&] { return serverSignal->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(
      serverSignal->sendData(RTCDataBuffer(std::string("{\"type\":\"qrtc_joined\"}\n"), true)));
  EXPECT_TRUE(waitUntil([&] { return rs->messageCount() == 1; }));

  std::shared_ptr<RTCVideoTrack> remote;
  // Audio is received too, so the loop picks by media type. A failed cast leaves remote null and
  // the wait goes on.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rs->mutex);
    for (auto& t : rs->receivingTransceivers)
      if (t->mediaType() == RTCRtpMediaType::Video)
        remote = std::dynamic_pointer_cast<RTCVideoTrack>(t->receiver()->track());
    return remote != nullptr;
  }));
  {
    std::lock_guard<std::mutex> l(rs->mutex);
    ASSERT_EQ(1u, rs->addedStreams.size());
    EXPECT_EQ("janus", rs->addedStreams[0]->streamId());
  }
  auto renderer = std::make_shared<CountingRenderer>();
  remote->addRenderer(renderer);
  EXPECT_TRUE(waitUntil([&] { return renderer->frames > 5; }, std::chrono::milliseconds(15000)));
  // The report id contains the receiving SSRC, so finding it shows that the subscriber has a
  // receive stream under the announced number.
  bool sawSsrc = false;
  for (const auto& r : getStats(*sub))
    if (r.reportId() == "ssrc_178340844_recv") sawSsrc = true;
  EXPECT_TRUE(sawSsrc);
  pub->close();
  sub->close();
  serverPub->close();
  serverSub->close();
}
