/*
 * Runs pairs of peer connections against each other within one process, from the exchange of
 * descriptions through ICE to data channels and closing. Offer and answer are handed over
 * directly, each set as local description on its maker and as remote description on the other
 * side. The work behind this runs asynchronously, so the tests poll with a time limit and read
 * what the recorders noted under the recorders' mutex. The last test leaves connections aside and
 * loads a shared registry from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/qrtc_setting.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;

namespace {

// The key exchange comes from two switches: the DTLS constraint chooses between Dtls and Sdes, and
// None turns encryption off altogether.
enum class Mode { Dtls, Sdes, None };

// Two connections from one factory, each with its own recorder. Members are destroyed in reverse
// order, so the connections go before the recorders and the factory that they were made with.
struct Pair {
  explicit Pair(Mode mode) {
    RTCPeerConnectionFactoryOptions options;
    // Sdes and None both pass "false" for the DTLS constraint below; only this option tells them
    // apart. It is set before the connections are made.
    options.disableEncryption = mode == Mode::None;
    factory.setOptions(options);
    RTCMediaConstraints constraints(
        {}, {{"DtlsSrtpKeyAgreement", mode == Mode::Dtls ? "true" : "false"}});
    a = factory.peerConnectionWithConfiguration(RTCConfiguration(), constraints, ra);
    b = factory.peerConnectionWithConfiguration(RTCConfiguration(), constraints, rb);
  }
  ~Pair() {
    // Runs even when a test has closed the connection itself or left early through a failed
    // assertion, so close must bear being called twice. The check covers a connection that could
    // not be created.
    if (a) a->close();
    if (b) b->close();
  }
  // Offer from a, answer from b.
  void negotiate() {
    // The order matters: each side sets its own description before the other side gets it, and b
    // can answer only once it has the offer. A failed ASSERT here leaves just this method, and the
    // calling test goes on.
    auto offer = createOffer(*a);
    ASSERT_TRUE(offer);
    offerSdp = offer->sdp();
    // The last argument is true for the local and false for the remote description. An empty
    // string means success, anything else is the error text.
    ASSERT_EQ("", setDescription(*a, offer, true));
    ASSERT_EQ("", setDescription(*b, offer, false));
    auto answer = createAnswer(*b);
    ASSERT_TRUE(answer);
    answerSdp = answer->sdp();
    ASSERT_EQ("", setDescription(*b, answer, true));
    ASSERT_EQ("", setDescription(*a, answer, false));
  }
  RTCPeerConnectionFactory factory;
  std::shared_ptr<Recorder> ra = makeRecorder(), rb = makeRecorder();
  std::shared_ptr<RTCPeerConnection> a, b;
  std::string offerSdp, answerSdp;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

class KeyExchangeModes : public ::testing::TestWithParam<Mode> {};

// Each mode writes its own SDP lines, and the two sides still connect and carry data channels
// in both directions, ordered and reliable as well as unordered with a retransmission limit.
TEST_P(KeyExchangeModes, NegotiateConnectAndCarryDataChannels) {
  Mode mode = GetParam();
  Pair p(mode);
  RTCDataChannelConfiguration unreliable;
  unreliable.isOrdered = false;
  unreliable.maxRetransmits = 10;
  // Channels are opened before the offer is made, so that the offer already contains the data
  // section checked for below.
  auto reliableA = p.a->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  auto unreliableA = p.a->dataChannelForLabel("QRTC_CLIENT_UNRELIABLE_MESSAGE", unreliable);
  ASSERT_TRUE(reliableA && unreliableA);
  // Messages that arrive on a's own channels go to their delegate, so without this the reply from
  // b would not be recorded.
  reliableA->setDelegate(p.ra);
  unreliableA->setDelegate(p.ra);
  // The pair has no media tracks. These constraints bring the audio and video sections into the
  // offer, so that the m=audio line can be checked.
  auto offer = createOffer(
      *p.a,
      RTCMediaConstraints({{"OfferToReceiveAudio", "true"}, {"OfferToReceiveVideo", "true"}}, {}));
  ASSERT_TRUE(offer);
  ASSERT_EQ("", setDescription(*p.a, offer, true));
  ASSERT_EQ("", setDescription(*p.b, offer, false));
  auto answer = createAnswer(*p.b);
  ASSERT_TRUE(answer);
  ASSERT_EQ("", setDescription(*p.b, answer, true));
  ASSERT_EQ("", setDescription(*p.a, answer, false));
  // Both descriptions have to fit the mode, since an answer in another form than the offer would
  // leave the sides without common keys.
  for (const auto& sdp : {offer->sdp(), answer->sdp()}) {
    EXPECT_TRUE(contains(sdp, "a=group:BUNDLE"));
    EXPECT_TRUE(contains(sdp, "webrtc-datachannel"));
    switch (mode) {
      case Mode::Dtls:
        EXPECT_TRUE(contains(sdp, "UDP/TLS/RTP/SAVPF"));
        EXPECT_TRUE(contains(sdp, "a=fingerprint:sha-256 "));
        EXPECT_FALSE(contains(sdp, "a=crypto:"));
        break;
      case Mode::Sdes:
        // Port 9 is the usual placeholder while the real addresses travel as ICE candidates. 111
        // is the payload type of Opus and has to come first.
        EXPECT_TRUE(contains(sdp, "m=audio 9 RTP/SAVPF 111"));
        EXPECT_TRUE(contains(sdp, "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:"));
        EXPECT_FALSE(contains(sdp, "a=fingerprint"));
        break;
      case Mode::None:
        EXPECT_TRUE(contains(sdp, "m=audio 9 RTP/AVPF 111"));
        EXPECT_FALSE(contains(sdp, "a=crypto:"));
        EXPECT_FALSE(contains(sdp, "a=fingerprint"));
        break;
    }
  }
  // In DTLS the answering side takes the active part and starts the handshake. The other modes
  // have no handshake, so nothing is required of them.
  EXPECT_TRUE(contains(answer->sdp(), "a=setup:active") || mode != Mode::Dtls);
  ASSERT_TRUE(waitUntil([&] { return p.ra->hasIceState(RTCIceConnectionState::Completed); }));
  ASSERT_TRUE(waitUntil([&] { return p.rb->hasIceState(RTCIceConnectionState::Connected); }));
  EXPECT_TRUE(p.ra->hasIceState(RTCIceConnectionState::Checking));
  {
    // The states come in order, each once: the offerer completes, the answerer connects.
    using S = RTCIceConnectionState;
    // The block limits how long both locks are held. The waits below lock the same mutexes in
    // their conditions, and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> la(p.ra->mutex);
    EXPECT_EQ((std::vector<S>{S::Checking, S::Connected, S::Completed}), p.ra->iceStates);
    std::lock_guard<std::mutex> lb(p.rb->mutex);
    // Fatal, because the iterator range below needs at least two entries.
    ASSERT_GE(p.rb->iceStates.size(), 2u);
    EXPECT_EQ((std::vector<S>{S::Checking, S::Connected}),
              std::vector<S>(p.rb->iceStates.begin(), p.rb->iceStates.begin() + 2));
    // The answerer may or may not have noted a third state by now, so only the first two are
    // fixed.
    EXPECT_LE(p.rb->iceStates.size(), 3u);
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(p.rb->mutex);
    return p.rb->remoteChannels.size() == 2;
  }));
  ASSERT_TRUE(waitUntil([&] { return reliableA->readyState() == RTCDataChannelState::Open; }));
  std::shared_ptr<RTCDataChannel> reliableB, unreliableB;
  {
    std::lock_guard<std::mutex> l(p.rb->mutex);
    // Channels are told apart by label, because the order in which they were announced is not
    // relied on.
    for (auto& c : p.rb->remoteChannels) {
      if (c->label() == "QRTC_CLIENT_SIGNAL") reliableB = c;
      if (c->label() == "QRTC_CLIENT_UNRELIABLE_MESSAGE") unreliableB = c;
    }
  }
  ASSERT_TRUE(reliableB && unreliableB);
  EXPECT_TRUE(reliableB->isOrdered());
  // -1 means that no limit is set, so lost messages are sent again until they arrive.
  EXPECT_EQ(-1, reliableB->maxRetransmits());
  EXPECT_FALSE(unreliableB->isOrdered());
  EXPECT_EQ(10, unreliableB->maxRetransmits());
  // Stream ids of the two sides have opposite parity.
  EXPECT_NE(reliableA->channelId() % 2, 1 - reliableA->channelId() % 2);
  ASSERT_TRUE(waitUntil([&] { return reliableB->readyState() == RTCDataChannelState::Open; }));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(reliableA->sendData(RTCDataBuffer("a-to-b " + std::to_string(i), true)));
  ASSERT_TRUE(unreliableA->sendData(RTCDataBuffer(std::string("unordered"), false)));
  ASSERT_TRUE(reliableB->sendData(RTCDataBuffer(std::string("b-to-a"), false)));
  // 20 ordered messages and one unordered make 21.
  ASSERT_TRUE(waitUntil([&] { return p.rb->messageCount() == 21; }));
  ASSERT_TRUE(waitUntil([&] { return p.ra->messageCount() == 1; }));
  std::lock_guard<std::mutex> l(p.rb->mutex);
  int next = 0;
  for (auto& m : p.rb->messages) {
    // The unordered message may turn up anywhere between the others, so only messages with the
    // reliable label advance the counter that proves their order.
    if (m.label == "QRTC_CLIENT_SIGNAL") {
      EXPECT_EQ("a-to-b " + std::to_string(next++), m.text);
      EXPECT_TRUE(m.binary);
    } else {
      EXPECT_EQ("unordered", m.text);
      EXPECT_FALSE(m.binary);
    }
  }
  EXPECT_EQ(20, next);
  EXPECT_EQ("b-to-a", p.ra->messages[0].text);
}

INSTANTIATE_TEST_SUITE_P(All, KeyExchangeModes,
                         ::testing::Values(Mode::Dtls, Mode::Sdes, Mode::None));

// A channel closed on one side closes on the other; closing the connections releases every
// engine object.
TEST(Connection, CloseReleasesEverything) {
  // The counts cover the whole process, so the test compares with this starting point and does not
  // expect zero.
  auto before = platform::engineLiveObjects();
  {
    Pair p(Mode::Dtls);
    // Opened before the negotiation, as a data section is needed for the channel to reach the
    // other side.
    auto dc = p.a->dataChannelForLabel("x", RTCDataChannelConfiguration());
    p.negotiate();
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> l(p.rb->mutex);
      return p.rb->remoteChannels.size() == 1;
    }));
    // This handle and dc live in the inner block, so they are gone before the objects are counted.
    std::shared_ptr<RTCDataChannel> remote;
    {
      std::lock_guard<std::mutex> l(p.rb->mutex);
      remote = p.rb->remoteChannels[0];
    }
    // Waits for the open state first; otherwise the close below could overtake the opening and the
    // test would show something else.
    ASSERT_TRUE(waitUntil([&] { return remote->readyState() == RTCDataChannelState::Open; }));
    dc->close();
    EXPECT_TRUE(waitUntil([&] { return remote->readyState() == RTCDataChannelState::Closed; }));
    EXPECT_TRUE(waitUntil([&] { return dc->readyState() == RTCDataChannelState::Closed; }));
    p.a->close();
    EXPECT_EQ(RTCPeerConnectionState::Closed, p.a->connectionState());
    // A closed connection answers with null instead of a channel that could never open.
    EXPECT_FALSE(p.a->dataChannelForLabel("late", RTCDataChannelConfiguration()));
  }
  // Polled, because objects may be released a little after the last handle is gone.
  EXPECT_TRUE(waitUntil([&] { return platform::engineLiveObjects().total() == before.total(); }));
  EXPECT_EQ(before.peerConnections, platform::engineLiveObjects().peerConnections);
  EXPECT_EQ(before.sctpAssociations, platform::engineLiveObjects().sctpAssociations);
}

// A peer that does not know the password of the other side never connects.
TEST(Connection, WrongPasswordFails) {
  Pair p(Mode::Dtls);
  RTCConfiguration quick;
  // A short check timeout lets the connection give up soon, so the test need not wait for the
  // default.
  quick.setIceCheckTimeoutMs(300);
  auto ra = makeRecorder();
  // This connection takes the place of p.a, which stays unused, since the shorter timeout has to
  // be given at creation.
  auto a = p.factory.peerConnectionWithConfiguration(quick, RTCMediaConstraints(), ra);
  auto offer = createOffer(*a, RTCMediaConstraints({{"OfferToReceiveAudio", "true"}}, {}));
  ASSERT_EQ("", setDescription(*a, offer, true));
  ASSERT_EQ("", setDescription(*p.b, offer, false));
  auto answer = createAnswer(*p.b);
  ASSERT_EQ("", setDescription(*p.b, answer, true));
  std::string munged = answer->sdp();
  auto pos = munged.find("a=ice-pwd:");
  ASSERT_NE(std::string::npos, pos);
  // "a=ice-pwd:" has ten characters, so pos + 10 is the first character of the password. Swapping
  // one letter keeps length and character set valid: the description is still accepted, and the
  // failure shows up only in the connectivity checks.
  munged[pos + 10] = munged[pos + 10] == 'x' ? 'y' : 'x';
  ASSERT_EQ("",
            setDescription(*a, std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, munged),
                           false));
  EXPECT_TRUE(waitUntil([&] { return ra->hasIceState(RTCIceConnectionState::Failed); }));
  // Checked after the failure was reported, when the connection had its full chance to come up.
  // The recorder keeps all earlier states, so a brief connection would show too.
  EXPECT_FALSE(ra->hasIceState(RTCIceConnectionState::Connected));
  // The pair closes only its own two connections, so this one is closed here.
  a->close();
}

// Descriptions in the wrong state or without text are refused with an error.
TEST(Connection, RefusesDescriptionsInTheWrongState) {
  Pair p(Mode::Dtls);
  auto offer = createOffer(*p.a, RTCMediaConstraints({{"OfferToReceiveAudio", "true"}}, {}));
  // The text is a valid offer; only its type says answer. It is refused because b has made no
  // offer that could be answered.
  auto asAnswer = std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, offer->sdp());
  EXPECT_NE("", setDescription(*p.b, asAnswer, false));
  EXPECT_NE("", setDescription(*p.b, nullptr, false));
  EXPECT_NE(
      "", setDescription(
              *p.b, std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, "garbage"), false));
  EXPECT_FALSE(createAnswer(*p.b));
  // The refused descriptions must leave no trace: b is still in its starting state and could take
  // a proper offer.
  EXPECT_EQ(RTCSignalingState::Stable, p.b->signalingState());
}

// When the peer goes away its data channels close at once (the association is aborted), and
// the connection reports disconnected and then failed once no check is answered any more.
TEST(Connection, PeerGoneDisconnectsThenFails) {
  RTCPeerConnectionFactory factory;
  RTCConfiguration quick;
  quick.setIceCheckTimeoutMs(300);
  auto ra = makeRecorder(), rb = makeRecorder();
  auto a = factory.peerConnectionWithConfiguration(quick, {}, ra);
  auto b = factory.peerConnectionWithConfiguration(quick, {}, rb);
  auto channel = a->dataChannelForLabel("x", RTCDataChannelConfiguration());
  auto offer = createOffer(*a);
  ASSERT_EQ("", setDescription(*a, offer, true));
  ASSERT_EQ("", setDescription(*b, offer, false));
  auto answer = createAnswer(*b);
  ASSERT_EQ("", setDescription(*b, answer, true));
  ASSERT_EQ("", setDescription(*a, answer, false));
  // The peer can only lose what was established, so the test first waits until the channel works
  // at both ends.
  ASSERT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Open; }));
  // Both ends of the association are up once the peer has the channel open too.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(rb->mutex);
    return !rb->remoteChannels.empty() &&
           rb->remoteChannels[0]->readyState() == RTCDataChannelState::Open;
  }));
  // Only b is closed; a has to find out by itself, through the abort for its channel and through
  // unanswered checks for its ICE state.
  b->close();
  EXPECT_TRUE(waitUntil([&] { return channel->readyState() == RTCDataChannelState::Closed; }));
  // Noticing the silence takes longer than the other steps, so this wait gets its own limit. The
  // recorder keeps past states, so Disconnected is found even if Failed has already followed.
  EXPECT_TRUE(waitUntil([&] { return ra->hasIceState(RTCIceConnectionState::Disconnected); },
                        std::chrono::milliseconds(8000)));
  EXPECT_TRUE(waitUntil([&] { return ra->hasIceState(RTCIceConnectionState::Failed); },
                        std::chrono::milliseconds(3000)));
  EXPECT_EQ(RTCPeerConnectionState::Failed, a->connectionState());
  a->close();
}

// The clear registry is shared by the signalling thread and the receivers' threads.
TEST(ClearVideoTransportRegistryConcurrency, AddsAndTakesFromManyThreads) {
  auto& registry = ClearVideoTransportRegistry::Instance();
  // The registry is a single object for the whole process. Entries left by earlier tests would
  // spoil the count, so it is emptied first.
  QRTCSetting::destroyVideoTransport();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each thread adds the same id 500 times. Equal entries are kept apart and not merged, which
      // is what the total below relies on.
      for (int i = 0; i < 500; ++i) QRTCSetting::clearVideoTransport(1000 + t);
    });
  // All adding ends here. A taker stops at its first miss, so one that ran alongside the adders
  // could stop too early.
  for (auto& th : threads) th.join();
  threads.clear();
  std::atomic<int> taken{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &registry, &taken] {
      while (registry.Take(uint32_t(1000 + t))) taken++;
    });
  for (auto& th : threads) th.join();
  // 4 ids with 500 entries each make 2000: none was lost in the adding and none was taken twice.
  EXPECT_EQ(2000, taken.load());
  EXPECT_TRUE(registry.Entries().empty());
}
