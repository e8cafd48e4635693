/*
 * Runs a publisher and a subscriber as ordinary peer connections against two server endpoints in
 * one process, and checks that video sent by the first is rendered by the second. Descriptions are
 * handed over by function call, after helpers have parsed the SDP, changed its credentials, SSRC
 * or payload type and written it back. Once the publisher's side is negotiated, forwardMedia links
 * its endpoint to the subscriber's by two SSRCs, the one received and the one to send. Events land
 * in recorders guarded by a mutex, so the tests poll them with waitUntil and take that lock before
 * reading.
 */
#include "platform/webrtc/server_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/webrtc/sdp.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;
using platform::rtc::parseSdp;
using platform::rtc::writeSdp;

namespace {

// Counts the frames that reach a remote track, which is the evidence that media got through; sizes
// and picture contents are ignored.
class CountingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override { frames++; }
  // Atomic, since the test polls it while frames may be delivered on another thread.
  std::atomic<int> frames{0};
};

// The server's own credentials written into a description it made.
std::shared_ptr<RTCSessionDescription> withCredentials(const RTCSessionDescription& d,
                                                       const std::string& ufrag,
                                                       const std::string& pwd) {
  // The result is dereferenced at once, so the description passed in must hold SDP that parses.
  auto s = parseSdp(d.sdp(), nullptr);
  // Each section gets the same pair, so that sections sharing one transport agree on its
  // credentials.
  for (auto& m : s->media) {
    m.iceUfrag = ufrag;
    m.icePwd = pwd;
  }
  return std::make_shared<RTCSessionDescription>(d.type(), writeSdp(*s));
}

// Fixes the SSRC that a description announces for video. The same number must then go to
// forwardMedia, or the subscriber receives packets under an SSRC it was never told of.
std::shared_ptr<RTCSessionDescription> withVideoSsrc(const RTCSessionDescription& d,
                                                     uint32_t ssrc) {
  auto s = parseSdp(d.sdp(), nullptr);
  for (auto& m : s->media) {
    if (m.kind != "video") continue;
    // Drops whatever the connection announced itself, so that the given SSRC is the only one left
    // in the section.
    m.ssrcs.clear();
    m.ssrcs.push_back(
        {ssrc, {{"cname", "janusvideo"}, {"msid", "janus janusv0"}, {"mslabel", "janus"}}});
  }
  return std::make_shared<RTCSessionDescription>(d.type(), writeSdp(*s));
}

// The video codec of a description under another payload type, as another client numbers it.
std::shared_ptr<RTCSessionDescription> withVideoPayloadType(const RTCSessionDescription& d,
                                                            int from, int to) {
  auto s = parseSdp(d.sdp(), nullptr);
  for (auto& m : s->media) {
    if (m.kind != "video") continue;
    // The format list and the codec entries both carry the number and must change together. With
    // 96 to 100, the format "96" becomes "100" and the codec entry 96 becomes 100. The new number
    // must not already be in use in the section, or two codecs would share it.
    for (auto& f : m.formats)
      if (f == std::to_string(from)) f = std::to_string(to);
    for (auto& c : m.codecs) {
      if (c.payloadType == from) c.payloadType = to;
      // apt ties a retransmission codec to the payload type it repairs, so it follows the
      // renumbering. The whole fmtp string is compared; one with further parameters stays as it
      // is.
      if (c.fmtp == "apt=" + std::to_string(from)) c.fmtp = "apt=" + std::to_string(to);
    }
  }
  return std::make_shared<RTCSessionDescription>(d.type(), writeSdp(*s));
}

}  // namespace

// A publisher's connection ends at one server endpoint and a subscriber's at another; the
// server writes its own credentials into its descriptions, terminates the publisher's data
// channel and forwards the video under the SSRC it announced to the subscriber. A later offer
// that replaces the section's SSRC is accepted and the video keeps coming.
TEST(ServerEndpoint, TerminatesDataChannelsAndForwardsMedia) {
  RTCPeerConnectionFactory clientFactory, serverFactory;
  auto ra = makeRecorder(), rb = makeRecorder(), rs1 = makeRecorder(), rs2 = makeRecorder();
  auto a = clientFactory.peerConnectionWithConfiguration(RTCConfiguration(), {}, ra);
  auto b = clientFactory.peerConnectionWithConfiguration(RTCConfiguration(), {}, rb);
  auto s1 = platform::ServerEndpoint::create(serverFactory, RTCConfiguration(), {}, rs1);
  auto s2 = platform::ServerEndpoint::create(serverFactory, RTCConfiguration(), {}, rs2);
  ASSERT_TRUE(s1 && s2);

  auto source = clientFactory.videoSource();
  a->addTrack(clientFactory.videoTrackWithSource(source, "ARDAMSv0"), {"ARDAMS"});
  auto signal = a->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  // The track and the data channel are both added before this, so a single offer and answer covers
  // them.
  auto offer = createOffer(*a);
  ASSERT_EQ("", setDescription(*a, offer, true));
  ASSERT_EQ("", setDescription(*s1->connection(), offer, false));
  // The credentials are changed before either side sets the answer, and both set the same object.
  // Changing one copy only would leave the two sides with different ICE credentials.
  auto answer =
      withCredentials(*createAnswer(*s1->connection()), "srv1", "serverpassword0123456789");
  ASSERT_EQ("", setDescription(*s1->connection(), answer, true));
  ASSERT_EQ("", setDescription(*a, answer, false));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rs1->mutex);
    return rs1->remoteChannels.size() == 1;
  }));
  ASSERT_TRUE(waitUntil([&] { return signal->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(signal->sendData(RTCDataBuffer(std::string("{\"type\":\"qrtc_join\"}"), true)));
  ASSERT_TRUE(waitUntil([&] { return rs1->messageCount() == 1; }));

  // Section 0 is the video: it is the only track added, and the data section comes after the media
  // ones. The at(0) throws if the section announces no SSRC.
  auto publisherSsrc = parseSdp(offer->sdp(), nullptr)->media[0].primarySsrcs().at(0);
  // The server has no track of its own to send; the send-only transceiver is what puts a video
  // section into its offer.
  s2->connection()->addTransceiverOfType(RTCRtpMediaType::Video,
                                         {RTCRtpTransceiverDirection::SendOnly, {}});
  auto subOffer = withVideoSsrc(
      *withCredentials(*createOffer(*s2->connection()), "srv2", "serverpassword9876543210"), 1234);
  ASSERT_EQ("", setDescription(*s2->connection(), subOffer, true));
  ASSERT_EQ("", setDescription(*b, subOffer, false));
  ASSERT_EQ("", setDescription(*b, createAnswer(*b), true));
  ASSERT_EQ("", setDescription(*s2->connection(), b->localDescription(), false));
  s1->forwardMedia(publisherSsrc, s2, 1234);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rb->mutex);
    return rb->receivingTransceivers.size() == 1;
  }));
  std::shared_ptr<RTCVideoTrack> remote;
  {
    // The track is fetched under the lock but kept by shared pointer, so the lock is free again
    // while frames are awaited.
    std::lock_guard<std::mutex> l(rb->mutex);
    remote =
        std::dynamic_pointer_cast<RTCVideoTrack>(rb->receivingTransceivers[0]->receiver()->track());
  }
  auto renderer = std::make_shared<CountingRenderer>();
  remote->addRenderer(renderer);
  EXPECT_TRUE(waitUntil([&] { return renderer->frames > 5; }, std::chrono::milliseconds(15000)));
  EXPECT_GT(s1->forwardedPackets(), 0u);

  // The section is replaced: a new SSRC for the same mid.
  auto replaced = withVideoSsrc(*subOffer, 5678);
  // Derived from subOffer, so credentials and mid stay the same and only the SSRC goes from 1234
  // to 5678. It is given to the subscriber alone; s2 keeps the description it has.
  ASSERT_EQ("", setDescription(
                    *b, std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, replaced->sdp()),
                    false));
  ASSERT_EQ("", setDescription(*b, createAnswer(*b), true));
  // Comes after the subscriber has answered, so that 5678 is known there before packets carry it.
  s1->forwardMedia(publisherSsrc, s2, 5678);
  // Read after the switch, so that earlier frames cannot satisfy the check: from 40, at least 46
  // are needed.
  int before = renderer->frames;
  EXPECT_TRUE(
      waitUntil([&] { return renderer->frames > before + 5; }, std::chrono::milliseconds(15000)));
  {
    std::lock_guard<std::mutex> l(rb->mutex);
    // The second offer led to a second entry, while the renderer is still attached to the track of
    // the first.
    EXPECT_EQ(2u, rb->receivingTransceivers.size());
  }
  a->close();
  b->close();
  s1->close();
  s2->close();
}

// A publisher that numbers its video codec otherwise than the subscriber's description does
// still reaches the subscriber: forwarded packets take the payload type the subscriber agreed
// on, once both connections are negotiated.
TEST(ServerEndpoint, ForwardedMediaTakesThePayloadTypeOfTheSubscriber) {
  RTCPeerConnectionFactory clientFactory, serverFactory;
  auto ra = makeRecorder(), rb = makeRecorder();
  auto a = clientFactory.peerConnectionWithConfiguration(RTCConfiguration(), {}, ra);
  auto b = clientFactory.peerConnectionWithConfiguration(RTCConfiguration(), {}, rb);
  auto s1 = platform::ServerEndpoint::create(serverFactory, RTCConfiguration(), {}, makeRecorder());
  auto s2 = platform::ServerEndpoint::create(serverFactory, RTCConfiguration(), {}, makeRecorder());
  ASSERT_TRUE(s1 && s2);
  a->addTrack(clientFactory.videoTrackWithSource(clientFactory.videoSource(), "v"), {"s"});
  // The publisher and s1 now use 100 for what the offer called 96, while the offer of s2 is not
  // renumbered.
  auto offer = withVideoPayloadType(*createOffer(*a), 96, 100);
  ASSERT_EQ("", setDescription(*a, offer, true));
  ASSERT_EQ("", setDescription(*s1->connection(), offer, false));
  auto answer =
      withCredentials(*createAnswer(*s1->connection()), "srv1", "serverpassword0123456789");
  ASSERT_EQ("", setDescription(*s1->connection(), answer, true));
  ASSERT_EQ("", setDescription(*a, answer, false));

  auto publisherSsrc = parseSdp(offer->sdp(), nullptr)->media[0].primarySsrcs().at(0);
  s2->connection()->addTransceiverOfType(RTCRtpMediaType::Video,
                                         {RTCRtpTransceiverDirection::SendOnly, {}});
  auto subOffer = withVideoSsrc(
      *withCredentials(*createOffer(*s2->connection()), "srv2", "serverpassword9876543210"), 1234);
  ASSERT_EQ("", setDescription(*s2->connection(), subOffer, true));
  // Forwarding starts before the subscriber has answered.
  s1->forwardMedia(publisherSsrc, s2, 1234);
  ASSERT_EQ("", setDescription(*b, subOffer, false));
  ASSERT_EQ("", setDescription(*b, createAnswer(*b), true));
  ASSERT_EQ("", setDescription(*s2->connection(), b->localDescription(), false));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rb->mutex);
    return rb->receivingTransceivers.size() == 1;
  }));
  std::shared_ptr<RTCVideoTrack> remote;
  {
    std::lock_guard<std::mutex> l(rb->mutex);
    remote =
        std::dynamic_pointer_cast<RTCVideoTrack>(rb->receivingTransceivers[0]->receiver()->track());
  }
  auto renderer = std::make_shared<CountingRenderer>();
  remote->addRenderer(renderer);
  EXPECT_TRUE(waitUntil([&] { return renderer->frames > 5; }, std::chrono::milliseconds(15000)));
  a->close();
  b->close();
  s1->close();
  s2->close();
}
