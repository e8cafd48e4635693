// A browser peer connection and an engine peer connection over real UDP on 127.0.0.1: ICE and
// DTLS connect, a data channel carries text both ways, Opus audio flows both ways and H.264
// video is decoded on both sides, whichever side offers.
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "platform/webrtc/audio_signal.h"
#include "platform/webrtc/media_track.h"
#include "platform/webrtc/packet_network.h"
#include "tests/interop/browser_peer.h"
#include "tests/interop/decoded_picture_renderer.h"
#include "tests/interop/remote_tracks.h"
#include "tests/platform/webrtc/audio_analysis.h"
#include "tests/platform/webrtc/fixture.h"

using namespace interop;
using namespace webrtc_test;

namespace {

// Applies to each wait separately, not to a test as a whole.
constexpr auto kConnectTimeout = std::chrono::seconds(20);

// The engine's side on UDP: a connection that sends the tone of its microphone and the
// pictures of its video source.
struct UdpEngine {
  // The network settings go to the factory before it makes the connection, and both tracks are
  // added here, so a description created later already has an audio and a video section to
  // negotiate.
  UdpEngine() {
    platform::rtc::PacketNetworkSettings udp;
    udp.network = platform::rtc::PacketNetwork::Udp;
    udp.udpAddress = "127.0.0.1";
    factory.setPacketNetworkSettings(udp);
    pc = factory.peerConnectionWithConfiguration(RTCConfiguration(), RTCMediaConstraints(),
                                                 recorder);
    pc->addTrack(factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "mic"),
                 {"engine"});
    pc->addTrack(factory.videoTrackWithSource(factory.videoSource(), "camera"), {"engine"});
  }
  ~UdpEngine() { pc->close(); }

  // Returns the error text of applying a remote description, empty on success, which is why the
  // tests compare it with "".
  std::string setRemote(RTCSdpType type, const std::string& sdp) {
    return setDescription(*pc, std::make_shared<RTCSessionDescription>(type, sdp), false);
  }
  std::shared_ptr<platform::rtc::AudioTrackImpl> remoteAudio() {
    return interop::remoteAudio(*recorder);
  }
  std::shared_ptr<RTCVideoTrack> remoteVideo() { return interop::remoteVideo(*recorder); }
  // The first channel that the remote side opened, or null while there is none. It is read under
  // the recorder's mutex, so callers can poll it.
  std::shared_ptr<RTCDataChannel> remoteChannel() {
    std::lock_guard<std::mutex> l(recorder->mutex);
    return recorder->remoteChannels.empty() ? nullptr : recorder->remoteChannels[0];
  }
  // Searches all recorded messages, not just the newest, so a text that arrived before the wait
  // began is still found.
  bool received(const std::string& text) {
    std::lock_guard<std::mutex> l(recorder->mutex);
    for (const auto& m : recorder->messages)
      if (m.text == text) return true;
    return false;
  }

  // The recorder is initialised before the constructor body hands it to the new connection. On
  // destruction the connection is closed first, then the members go in reverse order: connection,
  // recorder, factory.
  RTCPeerConnectionFactory factory;
  std::shared_ptr<Recorder> recorder = makeRecorder();
  std::shared_ptr<RTCPeerConnection> pc;
};

// Each test negotiates in its own direction and then runs the same three checks on the live
// connection. Connectivity comes first, since the chat and media checks need a working transport.
// The browser side is observed through page events and statistics, the engine side by polling its
// recorder, sinks and renderers.
class PeerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = BrowserHarness::unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(browser.open(error)) << error;
    // Media is added before any description exists, so the browser's offer or answer can include
    // its own microphone and camera.
    auto media = message("addMedia");
    media["audio"] = true;
    media["video"] = true;
    ASSERT_TRUE(browser.call(media)) << browser.error();
  }

  // Both sides report the connection up: the browser's connection state, the engine's ICE.
  void expectConnected() {
    std::string state;
    // Takes state events one after another until "connected", passing over intermediate ones.
    // "failed" stops the check at once rather than waiting for a time-out, and an event without a
    // state counts as an empty string and is passed over.
    while (state != "connected") {
      auto event = browser.event("connectionState");
      ASSERT_TRUE(event) << browser.error() << "\n" << browser.harness().browserLog();
      state = platform::jsonString(*event, "state").value_or("");
      ASSERT_NE("failed", state);
    }
    // The engine is checked against its recorded ICE states, so it does not matter whether it
    // connected before or after the browser.
    EXPECT_TRUE(
        waitUntil([&] { return engine.recorder->hasIceState(RTCIceConnectionState::Connected); },
                  kConnectTimeout));
  }

  // Text both ways on the channel "chat", opened by whichever side; `engineChannel` is the
  // engine's end of it.
  void expectChatBothWays(std::shared_ptr<RTCDataChannel> engineChannel) {
    // Both ends must be open before anything is sent: the browser's end is known from its event,
    // the engine's by polling readyState.
    auto open = browser.event("channelOpen");
    ASSERT_TRUE(open) << browser.error();
    EXPECT_EQ("chat", platform::jsonString(*open, "label"));
    ASSERT_TRUE(waitUntil([&] { return engineChannel->readyState() == RTCDataChannelState::Open; },
                          kConnectTimeout));
    auto send = message("send");
    send["label"] = "chat";
    send["text"] = "from the browser";
    ASSERT_TRUE(browser.call(send)) << browser.error();
    EXPECT_TRUE(waitUntil([&] { return engine.received("from the browser"); }, kConnectTimeout));
    // The false flag marks the buffer as text rather than binary.
    ASSERT_TRUE(engineChannel->sendData(RTCDataBuffer(std::string("from the engine"), false)));
    auto got = browser.event("channelMessage");
    ASSERT_TRUE(got) << browser.error();
    EXPECT_EQ("from the engine", platform::jsonString(*got, "text"));
  }

  // The browser decodes the engine's tone as Opus, and the engine decodes the browser's fake
  // microphone: audio above silence.
  void expectOpusBothWays() {
    auto sink = std::make_shared<RecordingAudioSink>();
    // The remote track appears only after negotiation, so it is awaited before the sink is
    // attached; the sink then gathers audio while the browser's side is being checked.
    ASSERT_TRUE(waitUntil([&] { return engine.remoteAudio() != nullptr; }, kConnectTimeout));
    engine.remoteAudio()->addSink(sink);
    auto wait = message("waitAudio");
    wait["packets"] = 50;
    wait["level"] = 0.1;
    auto flowed = browser.call(wait);
    ASSERT_TRUE(flowed) << browser.error();
    const auto& inbound = (*flowed)["stats"]["inboundAudio"];
    EXPECT_EQ("audio/opus", platform::jsonString(inbound, "mimeType"));
    EXPECT_EQ("audio/opus", platform::jsonString((*flowed)["stats"]["outboundAudio"], "mimeType"));
    // The tone's 16-bit amplitude is divided by 32767 to match the 0 to 1 scale of audioLevel. A
    // missing level becomes -1, which lies outside the tolerance of 0.05 and so fails.
    EXPECT_NEAR(platform::rtc::ToneSource::kFullVolumeAmplitude / 32767.0,
                platform::jsonDouble(inbound, "audioLevel").value_or(-1), 0.05);
    // Two full seconds must be recorded before the last two are examined. The peak limit of 1000
    // is about 3 percent of 16-bit full scale, enough to tell sound from silence without expecting
    // a particular waveform.
    ASSERT_TRUE(waitUntil([&] { return sink->seconds() >= 2.0; }, kConnectTimeout));
    EXPECT_GT(peak(sink->last(2.0)), 1000);
  }

  // The browser decodes the engine's H.264 pictures (its count of decoded frames grows, at the
  // size the engine sends), and the engine decodes the browser's fake camera into pictures.
  void expectH264BothWays() {
    // The renderer is attached before the browser is asked to wait for its 30 frames, so the
    // engine's own count can grow during that time.
    auto renderer = std::make_shared<DecodedPictureRenderer>();
    ASSERT_TRUE(waitUntil([&] { return engine.remoteVideo() != nullptr; }, kConnectTimeout));
    engine.remoteVideo()->addRenderer(renderer);
    auto wait = message("waitVideo");
    wait["frames"] = 30;
    auto flowed = browser.call(wait);
    ASSERT_TRUE(flowed) << browser.error();
    const auto& inbound = (*flowed)["stats"]["inboundVideo"];
    const auto& outbound = (*flowed)["stats"]["outboundVideo"];
    EXPECT_EQ("video/H264", platform::jsonString(inbound, "mimeType"));
    EXPECT_EQ("video/H264", platform::jsonString(outbound, "mimeType"));
    EXPECT_EQ(640, platform::jsonInt64(inbound, "frameWidth"));
    EXPECT_EQ(480, platform::jsonInt64(inbound, "frameHeight"));
    ASSERT_TRUE(waitUntil([&] { return renderer->pictures() >= 30; }, kConnectTimeout))
        << renderer->pictures() << " pictures decoded";
    // The expected size comes from the browser's outbound statistics instead of a constant,
    // because a WebRTC sender may scale its video down. Both values must be present before they
    // are dereferenced.
    const auto width = platform::jsonInt64(outbound, "frameWidth");
    const auto height = platform::jsonInt64(outbound, "frameHeight");
    ASSERT_TRUE(width && height) << flowed->toStyledString();
    EXPECT_EQ(std::make_pair(int(*width), int(*height)), renderer->size());
  }

  // Built before the engine and destroyed after it, so the engine's connection closes while the
  // page is still open.
  BrowserPeer browser;
  UdpEngine engine;
};

}  // namespace

TEST_F(PeerInterop, BrowserOffersEngineAnswers) {
  // The channel is created before the offer, so the offer includes the data section and no second
  // negotiation is needed.
  auto channel = message("createDataChannel");
  channel["label"] = "chat";
  ASSERT_TRUE(browser.call(channel)) << browser.error();
  auto offer = browser.offer();
  ASSERT_TRUE(offer) << browser.error();
  // The remote offer has to be in place before an answer can be created, and the answer has to be
  // set locally before its text is read back from localDescription.
  ASSERT_EQ("", engine.setRemote(RTCSdpType::Offer, *offer)) << *offer;
  auto answer = createAnswer(*engine.pc);
  ASSERT_TRUE(answer);
  ASSERT_EQ("", setDescription(*engine.pc, answer, true));
  ASSERT_TRUE(browser.setAnswer(engine.pc->localDescription()->sdp()))
      << browser.error() << "\n"
      << engine.pc->localDescription()->sdp();
  expectConnected();
  // Here the browser opened the channel, so the engine's end exists only once it has been
  // announced over the connection; it is awaited before being passed on.
  ASSERT_TRUE(waitUntil([&] { return engine.remoteChannel() != nullptr; }, kConnectTimeout));
  expectChatBothWays(engine.remoteChannel());
  expectOpusBothWays();
  expectH264BothWays();
}

TEST_F(PeerInterop, EngineOffersBrowserAnswers) {
  auto chat = engine.pc->dataChannelForLabel("chat", RTCDataChannelConfiguration());
  // The engine made this channel itself, so it is not looked up among the remote ones. The
  // recorder is set as its delegate so that the browser's text reaches the messages that received
  // searches.
  chat->setDelegate(engine.recorder);
  auto offer = createOffer(*engine.pc);
  ASSERT_TRUE(offer);
  // The offer is applied locally before the browser sees it, and the text sent is the connection's
  // own local description. The browser's answer then completes the exchange, after which the same
  // checks run as when the browser offers.
  ASSERT_EQ("", setDescription(*engine.pc, offer, true));
  auto answer = browser.answer(engine.pc->localDescription()->sdp());
  ASSERT_TRUE(answer) << browser.error() << "\n" << engine.pc->localDescription()->sdp();
  ASSERT_EQ("", engine.setRemote(RTCSdpType::Answer, *answer)) << *answer;
  expectConnected();
  expectChatBothWays(chat);
  expectOpusBothWays();
  expectH264BothWays();
}
