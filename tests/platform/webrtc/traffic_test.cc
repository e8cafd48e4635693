#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/sdp.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;

namespace {

std::string ufragOf(const RTCSessionDescription& d) {
  return platform::rtc::parseSdp(d.sdp(), nullptr)->iceCredentials().first;
}

RTCDataChannelConfiguration unreliable(int maxRetransmits = 10) {
  RTCDataChannelConfiguration c;
  c.isOrdered = false;
  c.maxRetransmits = maxRetransmits;
  return c;
}

// Two connections, a offering to b; media or channels are added before connect().
struct Link {
  Link() {
    a = factory.peerConnectionWithConfiguration(RTCConfiguration(), RTCMediaConstraints(), ra);
    b = factory.peerConnectionWithConfiguration(RTCConfiguration(), RTCMediaConstraints(), rb);
  }
  ~Link() {
    platform::LoopbackNetwork::instance().setLinkConditionBetween(ua, ub, {});
    a->close();
    b->close();
  }
  void connect() {
    auto offer = createOffer(*a);
    ASSERT_TRUE(offer);
    ASSERT_EQ("", setDescription(*a, offer, true));
    ASSERT_EQ("", setDescription(*b, offer, false));
    auto answer = createAnswer(*b);
    ASSERT_TRUE(answer);
    ASSERT_EQ("", setDescription(*b, answer, true));
    ASSERT_EQ("", setDescription(*a, answer, false));
    ua = ufragOf(*offer);
    ub = ufragOf(*answer);
  }
  std::shared_ptr<RTCDataChannel> remote(const std::string& label) {
    std::lock_guard<std::mutex> l(rb->mutex);
    for (auto& c : rb->remoteChannels)
      if (c->label() == label) return c;
    return nullptr;
  }
  RTCPeerConnectionFactory factory;
  std::shared_ptr<Recorder> ra = makeRecorder(), rb = makeRecorder();
  std::shared_ptr<RTCPeerConnection> a, b;
  std::string ua, ub;
};

// The sum of a value over the ssrc reports whose id has idPart (and of the media, if named).
int64_t statOf(const std::vector<RTCLegacyStatsReport>& reports, const std::string& idPart,
               const std::string& key, const std::string& media = "") {
  int64_t sum = -1;
  for (const auto& r : reports)
    if (r.type() == "ssrc" && r.reportId().find(idPart) != std::string::npos &&
        r.values().count(key) &&
        (media.empty() || (r.values().count("mediaType") && r.values().at("mediaType") == media)))
      sum = (sum < 0 ? 0 : sum) + std::atoll(r.values().at(key).c_str());
  return sum;
}

}  // namespace

// The channels the session client makes, with their configurations: the publisher's six and the
// subscriber's three all open on both sides, and the answering side sees each one's label and
// reliability.
TEST(ClientChannels, AllOpenOnBothSidesWithTheirConfiguration) {
  struct Channel {
    const char* label;
    bool reliable;
  };
  const std::vector<Channel> publisher = {{"QRTC_CLIENT_P2P_MESSAGE", true},
                                          {"QRTC_CLIENT_MESSAGE", true},
                                          {"QRTC_CLIENT_UNRELIABLE_MESSAGE", false},
                                          {"QRTC_CLIENT_BROADCAST_EVENT", false},
                                          {"QRTC_CLIENT_SIGNAL", true},
                                          {"QRTC_CLIENT_P2P_EVENT", true}};
  const std::vector<Channel> subscriber = {{"QRTC_CLIENT_SIGNAL", true},
                                           {"QRTC_CLIENT_UNRELIABLE_MESSAGE", false},
                                           {"QRTC_CLIENT_BROADCAST_EVENT", false}};
  for (const auto* set : {&publisher, &subscriber}) {
    Link link;
    std::vector<std::shared_ptr<RTCDataChannel>> local;
    for (const auto& c : *set)
      local.push_back(link.a->dataChannelForLabel(
          c.label, c.reliable ? RTCDataChannelConfiguration() : unreliable()));
    link.connect();
    for (size_t i = 0; i < set->size(); ++i) {
      const auto& c = (*set)[i];
      SCOPED_TRACE(c.label);
      ASSERT_TRUE(local[i]);
      ASSERT_TRUE(waitUntil([&] { return local[i]->readyState() == RTCDataChannelState::Open; }));
      std::shared_ptr<RTCDataChannel> peer;
      ASSERT_TRUE(waitUntil([&] { return (peer = link.remote(c.label)) != nullptr; }));
      ASSERT_TRUE(waitUntil([&] { return peer->readyState() == RTCDataChannelState::Open; }));
      EXPECT_EQ(local[i]->channelId(), peer->channelId());
      EXPECT_EQ(c.reliable, peer->isOrdered());
      EXPECT_EQ(c.reliable ? -1 : 10, peer->maxRetransmits());
      EXPECT_TRUE(local[i]->sendData(RTCDataBuffer(std::string(c.label), true)));
    }
    ASSERT_TRUE(waitUntil([&] { return link.rb->messageCount() == set->size(); }));
    std::lock_guard<std::mutex> l(link.rb->mutex);
    EXPECT_EQ(set->size(), link.rb->remoteChannels.size());
    for (const auto& m : link.rb->messages) EXPECT_EQ(m.label, m.text);  // each on its own
  }
}

// Ten thousand messages on an ordered reliable channel arrive all, in order, each whole.
TEST(DataTraffic, TenThousandOrderedMessagesInOrderAndWhole) {
  Link link;
  auto channel = link.a->dataChannelForLabel("QRTC_CLIENT_MESSAGE", RTCDataChannelConfiguration());
  link.connect();
  ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(waitUntil([&] { return link.remote("QRTC_CLIENT_MESSAGE") != nullptr; }));
  const int count = 10000;
  auto text = [](int i) {
    // Sizes vary so that a message cut or merged with its neighbour shows.
    return std::to_string(i) + ":" + std::string(size_t(i % 97) * 7, char('a' + i % 26));
  };
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(waitUntil([&] { return channel->bufferedAmount() < 4u * 1024 * 1024; }));
    ASSERT_TRUE(channel->sendData(RTCDataBuffer(text(i), i % 2 == 0))) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return link.rb->messageCount() >= size_t(count); },
                        std::chrono::milliseconds(20000)));
  std::lock_guard<std::mutex> l(link.rb->mutex);
  ASSERT_EQ(size_t(count), link.rb->messages.size());
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(text(i), link.rb->messages[i].text) << i;
    ASSERT_EQ(i % 2 == 0, link.rb->messages[i].binary) << i;
  }
}

// An unordered channel with a retransmission limit under 10 % loss: with no retransmission about
// a tenth of the messages is missing, with one retransmission about a hundredth; never none of
// them and never all, and what arrives is whole and not duplicated.
//
// The count is taken once the sender has settled every message, not after a stretch of silence:
// a lost last packet is given up only when the retransmission timer fires, and on a busy machine
// that timer backs off past any silence worth waiting for, so a silence can end the count with
// most of the messages still unsent. The channel's queue holds messages only
// while the stack's buffer is full and is handed on only once the stack has nothing left
// outstanding, each message acknowledged or given up; the sends are paced by that, and the end
// is found by it.
TEST(DataTraffic, RetransmitLimitUnderLossGivesTheExpectedShortfall) {
  struct Case {
    int maxRetransmits;
    double minShare, maxShare;  // of messages missing
  } cases[] = {{0, 0.05, 0.16}, {1, 0.001, 0.04}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxRetransmits);
    Link link;
    auto channel = link.a->dataChannelForLabel("u", unreliable(c.maxRetransmits));
    auto end = link.a->dataChannelForLabel("end", RTCDataChannelConfiguration());
    link.connect();
    ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
    ASSERT_TRUE(waitUntil([&] { return end->readyState() == RTCDataChannelState::Open; }));
    ASSERT_TRUE(waitUntil([&] { return link.remote("u") && link.remote("end"); }));
    platform::LoopbackNetwork::instance().setLinkCondition(link.ua, link.ub, {10, 2, 0});
    const int count = 2000;
    // Large enough that each message travels in a datagram of its own.
    auto text = [](int i) { return std::to_string(i) + ":" + std::string(900, 'x'); };
    // Each wait lasts until the stack has settled what it holds, however long its timer takes.
    const auto settled = [&](const std::shared_ptr<RTCDataChannel>& ch) {
      return waitUntil([&] { return ch->bufferedAmount() == 0; }, std::chrono::seconds(60));
    };
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(settled(channel)) << i;
      ASSERT_TRUE(channel->sendData(RTCDataBuffer(text(i), true)));
    }
    // Filled until the stack takes no more, so that the queue empties only once the stack has
    // settled everything before, the last of the messages among it.
    const RTCDataBuffer filler(std::string(64 * 1024, 'f'), true);
    for (int n = 0; end->bufferedAmount() == 0; ++n) {
      ASSERT_LT(n, 1000) << "the stack's buffer never filled";
      ASSERT_TRUE(end->sendData(filler));
    }
    ASSERT_TRUE(settled(end));
    // What the receiver's stack handed on before the acknowledgement reaches the recorder before
    // a message sent after it.
    ASSERT_TRUE(end->sendData(RTCDataBuffer("end", true)));
    ASSERT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> l(link.rb->mutex);
          return !link.rb->messages.empty() && link.rb->messages.back().text == "end";
        },
        std::chrono::seconds(60)));
    std::lock_guard<std::mutex> l(link.rb->mutex);
    std::set<int> seen;
    for (const auto& m : link.rb->messages) {
      if (m.label != "u") continue;
      int i = std::atoi(m.text.c_str());
      EXPECT_EQ(text(i), m.text);
      EXPECT_TRUE(seen.insert(i).second) << "duplicate " << i;
    }
    double missing = double(count - int(seen.size())) / count;
    EXPECT_GE(missing, c.minShare);
    EXPECT_LE(missing, c.maxShare);
  }
}

// The statistics measure the link: the receiver's loss share matches the configured loss and the
// sender's round trip matches twice the configured one-way delay. Both are taken from what the
// call carried (a count of packets, a report of the receiver), not from a stretch of real time,
// and the round trip is measured from arrival stamps, so a busy machine changes neither.
TEST(LinkStatistics, LossAndRoundTripMatchTheLink) {
  struct Case {
    double lossPercent;
    int delayMs;
  } cases[] = {{10, 30}, {25, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossPercent);
    Link link;
    auto vs = link.factory.videoSource();
    link.a->addTrack(link.factory.videoTrackWithSource(vs, "ARDAMSv0"), {"ARDAMS"});
    link.a->addTrack(
        link.factory.audioTrackWithSource(link.factory.audioSourceWithConstraints({}), "ARDAMSa0"),
        {"ARDAMS"});
    // Held at one bitrate so that loss does not thin out the packets to count.
    ASSERT_TRUE(link.a->setBweMinBitrateBps(1000000, 1000000, 1000000));
    link.connect();
    ASSERT_TRUE(
        waitUntil([&] { return statOf(getStats(*link.b), "recv", "packetsReceived") > 50; }));
    platform::LoopbackNetwork::instance().setLinkConditionBetween(link.ua, link.ub,
                                                                  {c.lossPercent, c.delayMs, 0});
    // Counted from the first loss on: what arrives from then on crossed the impaired link.
    auto before = getStats(*link.b);
    ASSERT_TRUE(waitUntil(
        [&] {
          before = getStats(*link.b);
          return statOf(before, "recv", "packetsLost") > 0;
        },
        std::chrono::milliseconds(10000)));
    const int64_t sample = 600;
    std::vector<RTCLegacyStatsReport> after;
    ASSERT_TRUE(waitUntil(
        [&] {
          after = getStats(*link.b);
          return statOf(after, "recv", "packetsReceived") -
                     statOf(before, "recv", "packetsReceived") >=
                 sample;
        },
        std::chrono::milliseconds(60000)));
    int64_t lost = statOf(after, "recv", "packetsLost") - statOf(before, "recv", "packetsLost");
    int64_t got =
        statOf(after, "recv", "packetsReceived") - statOf(before, "recv", "packetsReceived");
    double share = 100.0 * double(lost) / double(lost + got);
    // Each packet is lost at random, so the share varies from run to run about the configured
    // one; five standard deviations of that variation leave about one run in a million outside.
    const double p = c.lossPercent / 100;
    const double tolerance = 5 * 100 * std::sqrt(p * (1 - p) / double(lost + got));
    EXPECT_NEAR(c.lossPercent, share, tolerance) << lost << " of " << lost + got;
    int64_t rtt = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
          rtt = statOf(getStats(*link.a), "send", "googRtt", "video");
          return rtt >= 2 * c.delayMs && rtt <= 2 * c.delayMs + 25;
        },
        std::chrono::milliseconds(10000)))
        << rtt;
  }
}

// A malformed description fails its completion with an error, and the connection keeps its
// descriptions, state and transceivers and goes on carrying data.
TEST(Negotiation, MalformedDescriptionLeavesTheConnectionAsItWas) {
  Link link;
  link.a->addTrack(
      link.factory.audioTrackWithSource(link.factory.audioSourceWithConstraints({}), "ARDAMSa0"),
      {"ARDAMS"});
  auto channel = link.a->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  link.connect();
  ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(waitUntil([&] { return link.remote("QRTC_CLIENT_SIGNAL") != nullptr; }));
  const std::string localSdp = link.a->localDescription()->sdp();
  const std::string remoteSdp = link.a->remoteDescription()->sdp();
  const size_t transceivers = link.a->transceivers().size();
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = remoteSdp;
    auto pos = s.find(from);
    EXPECT_NE(std::string::npos, pos) << from;
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
    return s;
  };
  struct Case {
    bool local;
    RTCSdpType type;
    std::string text;
  } cases[] = {
      {false, RTCSdpType::Offer, "garbage"},
      {false, RTCSdpType::Offer, ""},
      {false, RTCSdpType::Offer, edited("v=0\r\n", "")},
      {false, RTCSdpType::Offer, edited("m=audio 9 ", "m=audio x ")},
      {false, RTCSdpType::Offer, edited("m=application 9 ", "m=application\r\nbogus\r\n")},
      {true, RTCSdpType::Offer, "v=0\r\nm=audio\r\n"},
      {true, RTCSdpType::Offer, edited("m=audio 9 ", "m=audio x ")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n++);
    EXPECT_NE("", setDescription(*link.a, std::make_shared<RTCSessionDescription>(c.type, c.text),
                                 c.local));
    EXPECT_EQ(RTCSignalingState::Stable, link.a->signalingState());
    ASSERT_TRUE(link.a->localDescription() && link.a->remoteDescription());
    EXPECT_EQ(localSdp, link.a->localDescription()->sdp());
    EXPECT_EQ(remoteSdp, link.a->remoteDescription()->sdp());
    EXPECT_EQ(transceivers, link.a->transceivers().size());
  }
  EXPECT_EQ(RTCIceConnectionState::Completed, link.a->iceConnectionState());
  EXPECT_TRUE(channel->sendData(RTCDataBuffer(std::string("still here"), true)));
  EXPECT_TRUE(waitUntil([&] { return link.rb->messageCount() == 1; }));
  // A sound offer is still taken afterwards.
  auto offer = createOffer(*link.a);
  ASSERT_TRUE(offer);
  EXPECT_EQ("", setDescription(*link.a, offer, true));
}

// A received track is announced both ways: start of receiving on its transceiver, and the new
// receiver with the streams it belongs to; both name the same remote track.
TEST(Media, ReceivedTrackAnnouncesTransceiverAndReceiver) {
  Link link;
  auto vs = link.factory.videoSource();
  link.a->addTrack(link.factory.videoTrackWithSource(vs, "ARDAMSv0"), {"ARDAMS"});
  link.connect();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(link.rb->mutex);
    return !link.rb->receivingTransceivers.empty() && !link.rb->addedReceivers.empty();
  }));
  std::lock_guard<std::mutex> l(link.rb->mutex);
  ASSERT_EQ(1u, link.rb->receivingTransceivers.size());
  ASSERT_EQ(1u, link.rb->addedReceivers.size());
  auto transceiver = link.rb->receivingTransceivers[0];
  const auto& [receiver, streams] = link.rb->addedReceivers[0];
  EXPECT_EQ(RTCRtpMediaType::Video, transceiver->mediaType());
  ASSERT_TRUE(receiver && receiver->track());
  EXPECT_EQ(transceiver->receiver()->track(), receiver->track());
  EXPECT_EQ("video", receiver->track()->kind());
  ASSERT_EQ(1u, streams.size());
  EXPECT_EQ("ARDAMS", streams[0]->streamId());
}
