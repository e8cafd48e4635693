#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/webrtc/audio_signal.h"
#include "platform/webrtc/field_trial.h"
#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/media_track.h"
#include "platform/webrtc/qrtc_setting.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/rtp_stages.h"
#include "platform/webrtc/sdp.h"
#include "platform/webrtc/synthetic_picture.h"
#include "tests/platform/webrtc/audio_analysis.h"
#include "tests/platform/webrtc/fixture.h"

using namespace webrtc_test;

namespace {

class CountingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  void renderFrame(const RTCVideoFrame&) override { frames++; }
  std::atomic<int> frames{0}, width{0}, height{0};
};

class StatsEvents : public RTCReceivedVideoStatsDelegate {
 public:
  void onFirstFrameReceived(int64_t userId) override { first = userId; }
  void onVideoPauseStart(int64_t) override { pauses++; }
  void onVideoPauseStop(int64_t) override { resumes++; }
  std::atomic<int64_t> first{0};
  std::atomic<int> pauses{0}, resumes{0};
};

std::map<std::string, std::string> report(const std::vector<RTCLegacyStatsReport>& reports,
                                          const std::string& idPart, const std::string& media) {
  for (const auto& r : reports)
    if (r.type() == "ssrc" && r.reportId().find(idPart) != std::string::npos &&
        r.values().count("mediaType") && r.values().at("mediaType") == media)
      return r.values();
  return {};
}

std::map<std::string, std::string> reportOfType(const std::vector<RTCLegacyStatsReport>& reports,
                                                const std::string& type) {
  for (const auto& r : reports)
    if (r.type() == type) return r.values();
  return {};
}

int64_t num(const std::map<std::string, std::string>& v, const std::string& k) {
  auto it = v.find(k);
  return it == v.end() ? -1 : std::atoll(it->second.c_str());
}

// A publishes camera and microphone; B receives them.
struct Call {
  Call() {
    a = factory.peerConnectionWithConfiguration(RTCConfiguration(), RTCMediaConstraints(), ra);
    b = factory.peerConnectionWithConfiguration(RTCConfiguration(), RTCMediaConstraints(), rb);
    auto vs = factory.videoSource();
    vs->adaptOutputFormatToWidth(640, 480, 30);
    video = factory.videoTrackWithSource(vs, "ARDAMSv0");
    audio = factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "ARDAMSa0");
    a->addTrack(audio, {"ARDAMS"});
    a->addTrack(video, {"ARDAMS"});
  }
  ~Call() {
    a->close();
    b->close();
  }
  // `rewriteAnswer` changes the answer as the publisher's side receives it, `rewriteOffer` the
  // offer as the receiving side gets it.
  void negotiate(const std::function<std::string(std::string)>& rewriteAnswer = {},
                 const std::function<std::string(std::string)>& rewriteOffer = {}) {
    auto offer = createOffer(*a);
    ASSERT_EQ("", setDescription(*a, offer, true));
    if (rewriteOffer)
      offer = std::make_shared<RTCSessionDescription>(offer->type(), rewriteOffer(offer->sdp()));
    ASSERT_EQ("", setDescription(*b, offer, false));
    auto answer = createAnswer(*b);
    ASSERT_EQ("", setDescription(*b, answer, true));
    if (rewriteAnswer)
      answer =
          std::make_shared<RTCSessionDescription>(answer->type(), rewriteAnswer(answer->sdp()));
    ASSERT_EQ("", setDescription(*a, answer, false));
    offerSdp = offer->sdp();
  }
  std::shared_ptr<platform::rtc::AudioTrackImpl> remoteAudio() {
    std::lock_guard<std::mutex> l(rb->mutex);
    for (auto& t : rb->receivingTransceivers)
      if (t->mediaType() == RTCRtpMediaType::Audio)
        return std::dynamic_pointer_cast<platform::rtc::AudioTrackImpl>(t->receiver()->track());
    return nullptr;
  }
  std::shared_ptr<RTCVideoTrack> remoteVideo() {
    std::lock_guard<std::mutex> l(rb->mutex);
    for (auto& t : rb->receivingTransceivers)
      if (t->mediaType() == RTCRtpMediaType::Video)
        return std::dynamic_pointer_cast<RTCVideoTrack>(t->receiver()->track());
    return nullptr;
  }
  RTCPeerConnectionFactory factory;
  std::shared_ptr<Recorder> ra = makeRecorder(), rb = makeRecorder();
  std::shared_ptr<RTCPeerConnection> a, b;
  std::shared_ptr<RTCVideoTrack> video;
  std::shared_ptr<RTCAudioTrack> audio;
  std::string offerSdp;
};

// Waits until the receiver of `c` has decoded audio, and records what it decodes from then on.
std::shared_ptr<RecordingAudioSink> recordRemoteAudio(Call& c) {
  std::shared_ptr<RecordingAudioSink> sink = std::make_shared<RecordingAudioSink>();
  EXPECT_TRUE(waitUntil([&] { return c.remoteAudio() != nullptr; }));
  if (auto track = c.remoteAudio()) track->addSink(sink);
  return sink;
}

}  // namespace

// Synthetic media flows as RTP: remote tracks and the stream appear, the renderer gets frames
// with a first-frame event, and the legacy statistics of both sides move.
TEST(Media, RemoteTracksFramesAndStatistics) {
  Call c;
  c.negotiate();
  EXPECT_NE(std::string::npos, c.offerSdp.find("a=ssrc-group:FID "));
  EXPECT_NE(std::string::npos, c.offerSdp.find(" msid:ARDAMS ARDAMSv0"));
  EXPECT_NE(std::string::npos, c.offerSdp.find("a=rtpmap:96 H264/90000"));
  ASSERT_TRUE(waitUntil([&] { return c.remoteVideo() != nullptr; }));
  {
    std::lock_guard<std::mutex> l(c.rb->mutex);
    ASSERT_EQ(1u, c.rb->addedStreams.size());
    EXPECT_EQ("ARDAMS", c.rb->addedStreams[0]->streamId());
    EXPECT_EQ(1u, c.rb->addedStreams[0]->audioTracks().size());
  }
  auto renderer = std::make_shared<CountingRenderer>();
  auto events = std::make_shared<StatsEvents>();
  c.remoteVideo()->addRendererWithDelegate(renderer, events, 42);
  ASSERT_TRUE(waitUntil([&] { return renderer->frames > 10; }));
  EXPECT_EQ(42, events->first.load());
  EXPECT_EQ(640, renderer->width.load());
  EXPECT_EQ(480, renderer->height.load());
  ASSERT_TRUE(waitUntil(
      [&] {
        auto recv = report(getStats(*c.b), "recv", "video");
        return num(recv, "googFrameRateReceived") > 20 && num(recv, "googEndToEndTime") >= 0;
      },
      std::chrono::milliseconds(4000)));
  auto stats = getStats(*c.b);
  auto recv = report(stats, "recv", "video");
  EXPECT_EQ(640, num(recv, "googFrameWidthReceived"));
  EXPECT_EQ(0, num(recv, "packetsLost"));
  EXPECT_LT(num(recv, "googEndToEndTime"), 500);
  EXPECT_EQ(0, num(recv, "networkDownLevel"));
  auto audioRecv = report(stats, "recv", "audio");
  EXPECT_GT(num(audioRecv, "audioOutputLevel"), 0);
  EXPECT_EQ("true", reportOfType(stats, "googCandidatePair")["googActiveConnection"]);
  EXPECT_GT(num(reportOfType(stats, "VideoBwe"), "googAvailableReceiveBandwidth"), 100000);
  auto sendStats = getStats(*c.a);
  auto send = report(sendStats, "send", "video");
  int64_t bytes1 = num(send, "bytesSent");
  EXPECT_GT(bytes1, 0);
  EXPECT_GT(num(report(sendStats, "send", "audio"), "audioInputLevel"), 0);
  EXPECT_GT(num(reportOfType(sendStats, "VideoBwe"), "googActualEncBitrate"), 100000);
  EXPECT_GT(num(reportOfType(sendStats, "VideoBwe"), "googAvailableSendBandwidth"), 0);
  EXPECT_GT(num(send, "framesEncoded"), 10);
  ASSERT_TRUE(waitUntil(
      [&] { return num(report(getStats(*c.a), "send", "video"), "bytesSent") > bytes1; }));
  // Sender limits reach the stream: an inactive encoding stops the video.
  auto sender = c.a->senders()[1];
  auto params = sender->parameters();
  for (auto& e : params.encodings) e.isActive = false;
  ASSERT_TRUE(sender->setParameters(params));
  ASSERT_TRUE(
      waitUntil([&] { return events->pauses.load() == 1; }, std::chrono::milliseconds(3000)));
  // From the pause on nothing more is encoded, for as long as the audio that goes on takes to
  // send a second's packets.
  auto sendAt = [&](const char* media, const char* key) {
    return num(report(getStats(*c.a), "send", media), key);
  };
  auto audioSecond = [&] {
    const int64_t before = sendAt("audio", "packetsSent");
    return waitUntil([&] { return sendAt("audio", "packetsSent") >= before + 50; });
  };
  int64_t encodedAtPause = sendAt("video", "framesEncoded");
  ASSERT_TRUE(audioSecond());
  EXPECT_EQ(encodedAtPause, sendAt("video", "framesEncoded"));
  // The pause is the receiver's reading of a gap, so a frame sent before it may still be on its
  // way or in the decoder: once every video packet sent has arrived and another second has
  // passed, nothing more is drawn.
  const int64_t videoSent = sendAt("video", "packetsSent");
  ASSERT_TRUE(waitUntil([&] {
    return num(report(getStats(*c.b), "recv", "video"), "packetsReceived") >= videoSent;
  }));
  ASSERT_TRUE(audioSecond());
  const int framesDrawn = renderer->frames;
  ASSERT_TRUE(audioSecond());
  EXPECT_EQ(framesDrawn, renderer->frames.load());
  for (auto& e : params.encodings) e.isActive = true;
  ASSERT_TRUE(sender->setParameters(params));
  EXPECT_TRUE(
      waitUntil([&] { return events->resumes.load() == 1; }, std::chrono::milliseconds(3000)));
}

// The video section's payload type `first` moved to the front of the "m=" line, so that an
// answerer takes that codec.
std::string preferVideoPayloadType(const std::string& sdp, const std::string& first) {
  auto session = platform::rtc::parseSdp(sdp, nullptr);
  if (!session) return sdp;
  for (auto& m : session->media) {
    if (m.kind != "video") continue;
    std::erase(m.formats, first);
    m.formats.insert(m.formats.begin(), first);
  }
  return platform::rtc::writeSdp(*session);
}

class OrderRecordingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  std::mutex mutex;
  std::vector<RTCVideoFrame> frames;
};

// Whichever of the engine's video codecs the answer takes, both ends packetize and reassemble
// with its payload format: frames arrive whole (the sender's size and capture time read back
// from them), in the order they were captured, and the statistics name the codec.
TEST(MediaVideoCodecType, NegotiatedCodecCarriesWholeFramesInOrder) {
  struct Case {
    const char* payloadType;
    const char* codec;
  } cases[] = {{"102", "H265"}, {"98", "H263"}, {"96", "H264"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.codec);
    Call c;
    c.negotiate({}, [&](std::string sdp) { return preferVideoPayloadType(sdp, k.payloadType); });
    auto answer = platform::rtc::parseSdp(c.b->localDescription()->sdp(), nullptr);
    ASSERT_TRUE(answer);
    for (const auto& m : answer->media)
      if (m.kind == "video") {
        EXPECT_EQ(k.payloadType, m.formats.at(0));
      }
    ASSERT_TRUE(waitUntil([&] { return c.remoteVideo() != nullptr; }));
    auto renderer = std::make_shared<OrderRecordingRenderer>();
    c.remoteVideo()->addRenderer(renderer);
    ASSERT_TRUE(waitUntil([&] { return renderer->count() >= 30; }, std::chrono::seconds(5)));
    {
      std::lock_guard<std::mutex> lock(renderer->mutex);
      for (size_t i = 0; i < renderer->frames.size(); ++i) {
        const auto& frame = renderer->frames[i];
        EXPECT_EQ(640, frame.width);
        EXPECT_EQ(480, frame.height);
        EXPECT_GT(frame.captureTimeMs, 0);
        if (i > 0) {
          EXPECT_GT(frame.captureTimeMs, renderer->frames[i - 1].captureTimeMs) << i;
        }
      }
    }
    auto recv = report(getStats(*c.b), "recv", "video");
    EXPECT_EQ(k.codec, recv["googCodecName"]);
    EXPECT_EQ(0, num(recv, "packetsLost"));
    EXPECT_EQ(k.codec, report(getStats(*c.a), "send", "video")["googCodecName"]);
  }
}

// Under 5 % loss (there is no retransmission) a frame that lost a packet is not handed out and
// the receiver asks for a key frame; what is rendered is whole and in capture order, and the
// stream goes on.
TEST(MediaVideoCodecType, LossCostsFramesNotOrderOrWholeness) {
  for (const char* payloadType : {"102", "98"}) {
    SCOPED_TRACE(payloadType);
    Call c;
    c.negotiate({}, [&](std::string sdp) { return preferVideoPayloadType(sdp, payloadType); });
    ASSERT_TRUE(waitUntil([&] { return c.ra->hasIceState(RTCIceConnectionState::Completed); }));
    ASSERT_TRUE(waitUntil([&] { return c.remoteVideo() != nullptr; }));
    auto renderer = std::make_shared<OrderRecordingRenderer>();
    c.remoteVideo()->addRenderer(renderer);
    const std::string ua =
        platform::rtc::parseSdp(c.a->localDescription()->sdp(), nullptr)->iceCredentials().first;
    const std::string ub =
        platform::rtc::parseSdp(c.b->localDescription()->sdp(), nullptr)->iceCredentials().first;
    platform::LoopbackNetwork::instance().setLinkCondition(ua, ub, {5, 0, 0});
    EXPECT_TRUE(waitUntil(
        [&] {
          return num(report(getStats(*c.b), "recv", "video"), "packetsLost") > 3 &&
                 num(report(getStats(*c.a), "send", "video"), "googPlisReceived") > 0;
        },
        std::chrono::seconds(15)));
    const size_t rendered = renderer->count();
    EXPECT_TRUE(
        waitUntil([&] { return renderer->count() >= rendered + 5; }, std::chrono::seconds(15)));
    platform::LoopbackNetwork::instance().setLinkConditionBetween(ua, ub, {});
    std::lock_guard<std::mutex> lock(renderer->mutex);
    for (size_t i = 0; i < renderer->frames.size(); ++i) {
      EXPECT_EQ(640, renderer->frames[i].width);
      if (i > 0) {
        EXPECT_GT(renderer->frames[i].captureTimeMs, renderer->frames[i - 1].captureTimeMs) << i;
      }
    }
  }
}

// Loss and delay on the link show in the statistics: lost packets on the receiver, the loss
// ratio and round-trip time on the sender.
TEST(Media, LinkConditionsChangeStatistics) {
  Call c;
  c.negotiate();
  ASSERT_TRUE(waitUntil([&] { return c.ra->hasIceState(RTCIceConnectionState::Completed); }));
  auto offer = platform::rtc::parseSdp(c.a->localDescription()->sdp(), nullptr);
  auto answer = platform::rtc::parseSdp(c.b->localDescription()->sdp(), nullptr);
  std::string ua = offer->iceCredentials().first, ub = answer->iceCredentials().first;
  platform::LoopbackNetwork::instance().setLinkCondition(ua, ub, {20, 40, 10});
  platform::LoopbackNetwork::instance().setLinkCondition(ub, ua, {0, 40, 0});
  EXPECT_TRUE(
      waitUntil([&] { return num(report(getStats(*c.b), "recv", "video"), "packetsLost") > 5; },
                std::chrono::milliseconds(5000)));
  // Frames lost on the way make the receiver ask for key frames, which the sender counts.
  EXPECT_TRUE(waitUntil(
      [&] { return num(report(getStats(*c.a), "send", "video"), "googPlisReceived") > 0; },
      std::chrono::milliseconds(5000)));
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = getStats(*c.a);
        return num(reportOfType(s, "VideoBwe"), "googSendLostRatio") > 50 &&
               num(report(s, "send", "video"), "googRtt") >= 80;
      },
      std::chrono::milliseconds(6000)));
  // Jitter on the link shows as receive jitter.
  platform::LoopbackNetwork::instance().setLinkCondition(ua, ub, {0, 0, 60});
  EXPECT_TRUE(waitUntil(
      [&] { return num(report(getStats(*c.b), "recv", "video"), "googJitterReceived") >= 5; },
      std::chrono::milliseconds(5000)));
  // A slow link raises the receiver's network-down level (500 ms round trip or more: 3).
  platform::LoopbackNetwork::instance().setLinkConditionBetween(ua, ub, {0, 300, 0});
  EXPECT_TRUE(waitUntil(
      [&] { return num(report(getStats(*c.b), "recv", "video"), "networkDownLevel") == 3; },
      std::chrono::milliseconds(6000)));
  platform::LoopbackNetwork::instance().setLinkConditionBetween(ua, ub, {});
}

// The network-down level table, case by case.
TEST(Media, NetworkDownLevelTable) {
  struct Case {
    int64_t rtt;
    float share;
    int previous;
    int level;
    float shareAfter;
  } cases[] = {
      {4600, 0, 0, 7, 0},      {4600, 0.25f, 0, 8, 0.25f}, {80, 0.15f, 0, 9, 0},
      {300, 0.15f, 0, 2, 0},   {300, 0, 5, 5, 0},          {150, 0, 0, 1, 0},
      {50, 0, 3, 0, 0},        {3000, 0, 0, 6, 0},         {2000, 0, 0, 5, 0},
      {1000, 0, 0, 4, 0},      {500, 0, 0, 3, 0},          {499, 0.05f, 0, 2, 0.05f},
      {600, 0.1f, 0, 7, 0.1f}, {600, 0.2f, 0, 8, 0.2f},    {99, 0.1f, 0, 9, 0},
  };
  for (const auto& c : cases) {
    float s = c.share;
    EXPECT_EQ(c.level, platform::rtc::networkDownLevel(c.rtt, s, c.previous))
        << c.rtt << " " << c.share;
    EXPECT_FLOAT_EQ(c.shareAfter, s) << c.rtt << " " << c.share;
  }
}

// The frozen share follows the one-second windows without frames, ten samples per update.
TEST(Media, FrozenShareSamples) {
  auto run = [](platform::rtc::FrozenShare& f, int empty) {
    for (int i = 0; i < 10; ++i) f.sample(i < empty);
  };
  platform::rtc::FrozenShare f;
  run(f, 5);  // previous raw share becomes 0.5; the share itself starts at 0
  EXPECT_FLOAT_EQ(0, f.share());
  run(f, 3);
  EXPECT_FLOAT_EQ(0.4f, f.share());
  run(f, 10);
  EXPECT_FLOAT_EQ(0, f.share());
  platform::rtc::FrozenShare g;
  run(g, 0);
  run(g, 4);  // after a previous raw share of 0 nothing changes
  EXPECT_FLOAT_EQ(0, g.share());
}

// Closing a call with media releases every engine object it made.
TEST(Media, CloseReleasesEverything) {
  auto before = platform::engineLiveObjects();
  {
    Call c;
    c.negotiate();
    ASSERT_TRUE(waitUntil([&] { return c.remoteVideo() != nullptr; }));
    ASSERT_TRUE(waitUntil(
        [&] { return num(report(getStats(*c.b), "recv", "video"), "packetsReceived") > 10; }));
    EXPECT_GT(platform::engineLiveObjects().mediaStreams, before.mediaStreams);
  }
  EXPECT_TRUE(waitUntil([&] { return platform::engineLiveObjects().total() == before.total(); }));
  auto after = platform::engineLiveObjects();
  EXPECT_EQ(before.tracks, after.tracks);
  EXPECT_EQ(before.mediaStreams, after.mediaStreams);
  EXPECT_EQ(before.networkAttachments, after.networkAttachments);
}

// A listed SSRC makes the video receiver clear what it buffered, once; video then resumes.
TEST(Media, ReceiveBufferClearOnRequest) {
  Call c;
  c.negotiate();
  ASSERT_TRUE(waitUntil([&] { return c.remoteVideo() != nullptr; }));
  auto renderer = std::make_shared<CountingRenderer>();
  c.remoteVideo()->addRenderer(renderer);
  ASSERT_TRUE(waitUntil([&] { return renderer->frames > 3; }));
  auto ssrc = num(report(getStats(*c.b), "recv", "video"), "ssrc");
  ASSERT_GT(ssrc, 0);
  QRTCSetting::clearVideoTransport(ssrc);
  EXPECT_TRUE(waitUntil([&] { return ClearVideoTransportRegistry::Instance().Entries().empty(); }));
  int before = renderer->frames;
  EXPECT_TRUE(waitUntil([&] { return renderer->frames > before + 5; }));
}

// Encoding limits of a sender reach its stream: frame rate and bitrate drop to the limits.
TEST(Media, SenderLimitsApply) {
  Call c;
  c.negotiate();
  ASSERT_TRUE(waitUntil(
      [&] { return num(report(getStats(*c.a), "send", "video"), "googFrameRateSent") >= 25; }));
  std::shared_ptr<RTCRtpSender> videoSender;
  for (auto& s : c.a->senders())
    if (s->track() && s->track()->kind() == "video") videoSender = s;
  ASSERT_TRUE(videoSender);
  auto params = videoSender->parameters();
  ASSERT_EQ(1u, params.encodings.size());
  params.encodings[0].maxFramerate = 10;
  params.encodings[0].maxBitrateBps = 150000;
  ASSERT_TRUE(videoSender->setParameters(params));
  EXPECT_EQ(10, videoSender->parameters().encodings[0].maxFramerate);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = getStats(*c.a);
        auto send = report(s, "send", "video");
        return num(send, "googFrameRateSent") <= 11 &&
               num(reportOfType(s, "VideoBwe"), "googTargetEncBitrate") <= 150000;
      },
      std::chrono::milliseconds(3000)));
  params.encodings.push_back({});
  EXPECT_FALSE(videoSender->setParameters(params));  // encodings cannot be added
}

// The candidate pair names the engine's own host candidate and the type of the first remote
// candidate signalled, peer-reflexive while none was.
TEST(Media, CandidateTypesFollowWhatWasSignalled) {
  struct Case {
    const char* signalled;  // none: nothing signalled
    const char* remoteType;
  } cases[] = {{nullptr, "prflx"},
               {"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host generation 0", "local"},
               {"candidate:2 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport "
                "40000 generation 0",
                "stun"},
               {"candidate:3 1 udp 41885439 198.51.100.1 3478 typ relay", "relay"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.remoteType);
    Call c;
    c.negotiate();
    if (k.signalled) c.b->addIceCandidate(std::make_shared<RTCIceCandidate>(k.signalled, 0, "0"));
    ASSERT_TRUE(waitUntil([&] { return c.rb->hasIceState(RTCIceConnectionState::Completed); }));
    auto pair = reportOfType(getStats(*c.b), "googCandidatePair");
    EXPECT_EQ("local", pair["googLocalCandidateType"]);
    EXPECT_EQ(k.remoteType, pair["googRemoteCandidateType"]);
  }
}

// The sender's tone arrives as Opus and decodes to the same frequency and level; the level that
// the statistics carry follows the source's volume.
TEST(Media, OpusToneReachesTheReceiver) {
  Call c;
  c.negotiate();
  EXPECT_NE(std::string::npos, c.offerSdp.find("a=rtpmap:111 opus/48000/2"));
  auto sink = recordRemoteAudio(c);
  ASSERT_TRUE(waitUntil([&] { return sink->seconds() >= 1.5; }));
  auto tone = sink->last(1.0);
  EXPECT_EQ(1, sink->channels());
  EXPECT_NEAR(platform::rtc::ToneSource::kFrequencyHz, dominantFrequency(tone, 48000), 5);
  EXPECT_NEAR(platform::rtc::ToneSource::kFullVolumeAmplitude, peak(tone), 1200);
  auto level = [&] { return num(report(getStats(*c.b), "recv", "audio"), "audioOutputLevel"); };
  EXPECT_NEAR(platform::rtc::ToneSource::kFullVolumeAmplitude, level(), 1200);
  EXPECT_EQ("0.0000", report(getStats(*c.b), "recv", "audio")["googSpeechExpandRate"]);
  c.audio->source()->setVolume(0.5);
  EXPECT_TRUE(waitUntil([&] { return level() > 3000 && level() < 5000; }));
  c.audio->setIsEnabled(false);
  EXPECT_TRUE(waitUntil([&] { return level() < 100; }));
}

// Without an audio device the source's listener hears the tone as it is sent, at its volume,
// and nothing once it lets go.
TEST(Media, TheSourcesListenerHearsTheToneItSends) {
  Call c;
  auto heard = std::make_shared<RecordingAudioSink>();
  auto listen = [&] {
    c.audio->source()->setSyntheticSignalListener(
        [heard](const int16_t* pcm, int samples, int rateHz, int channels) {
          heard->onAudioFrame(pcm, samples, rateHz, channels);
        });
  };
  listen();
  c.negotiate();
  ASSERT_TRUE(waitUntil([&] { return heard->seconds() >= 1.0; }));
  auto tone = heard->last(1.0);
  EXPECT_NEAR(platform::rtc::ToneSource::kFrequencyHz, dominantFrequency(tone, 48000), 2);
  EXPECT_NEAR(platform::rtc::ToneSource::kFullVolumeAmplitude, peak(tone), 50);

  c.audio->source()->setVolume(0.5);
  const double before = heard->seconds();
  ASSERT_TRUE(waitUntil([&] { return heard->seconds() >= before + 0.5; }));
  EXPECT_NEAR(platform::rtc::ToneSource::kFullVolumeAmplitude / 2, peak(heard->last(0.2)), 50);

  // No call of the listener runs once the reset returns, so nothing more can arrive.
  c.audio->source()->setSyntheticSignalListener({});
  const double stopped = heard->seconds();
  auto sink = recordRemoteAudio(c);
  ASSERT_TRUE(waitUntil([&] { return sink->seconds() >= 0.5; }));
  EXPECT_EQ(heard->seconds(), stopped);
}

// Letting go of the listener waits for a call in progress, and the listener itself may let go.
TEST(Media, LettingGoOfTheListenerWaitsForItsCall) {
  platform::rtc::AudioSourceImpl source;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false, finished = false;
  source.setSyntheticSignalListener([&](const int16_t*, int, int, int) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    finished = true;
  });
  std::thread media([&] { source.deliverSyntheticSignal(std::vector<int16_t>(480), 48000, 1); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  bool finishedWhenReturned = false;
  std::thread application([&] {
    source.setSyntheticSignalListener({});
    std::lock_guard<std::mutex> lock(mutex);
    finishedWhenReturned = finished;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  application.join();
  media.join();
  EXPECT_TRUE(finishedWhenReturned);
  EXPECT_FALSE(source.hasSyntheticSignalListener());

  int calls = 0;
  source.setSyntheticSignalListener([&](const int16_t*, int, int, int) {
    ++calls;
    source.setSyntheticSignalListener({});
  });
  source.deliverSyntheticSignal(std::vector<int16_t>(480), 48000, 1);
  source.deliverSyntheticSignal(std::vector<int16_t>(480), 48000, 1);
  EXPECT_EQ(calls, 1);
}

// The Opus parameters of the answer that the sender applies set its encoder: a constant
// 16 kbps makes every 20 ms packet 40 bytes.
TEST(Media, NegotiatedOpusParametersReachTheEncoder) {
  Call c;
  c.negotiate([](std::string sdp) {
    const std::string fmtp = "a=fmtp:111 minptime=10;useinbandfec=1";
    auto at = sdp.find(fmtp);
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos) sdp.insert(at + fmtp.size(), ";maxaveragebitrate=16000;cbr=1");
    return sdp;
  });
  auto sent = [&](const char* key) { return num(report(getStats(*c.a), "send", "audio"), key); };
  ASSERT_TRUE(waitUntil([&] { return sent("packetsSent") >= 50; }));
  // What is counted as made may be a packet or two ahead of what the pacer let go. Both counts
  // come from one report: a late tick between two reports makes up several frames at once.
  const auto counts = report(getStats(*c.a), "send", "audio");
  auto packets = num(counts, "packetsSent");
  auto bytes = num(counts, "bytesSent");
  EXPECT_GE(bytes, 40 * packets);
  EXPECT_LE(bytes, 40 * (packets + 2));
  auto sink = recordRemoteAudio(c);
  ASSERT_TRUE(waitUntil([&] { return sink->seconds() >= 1.0; }));
  EXPECT_NEAR(platform::rtc::ToneSource::kFrequencyHz, dominantFrequency(sink->last(0.5), 48000),
              10);
}

// Audio lost on the way is concealed: decoding goes on without a gap in what plays, the
// statistics show the share that was concealed, and the tone comes back once the loss ends.
TEST(Media, LostAudioIsConcealed) {
  Call c;
  c.negotiate();
  ASSERT_TRUE(waitUntil([&] { return c.ra->hasIceState(RTCIceConnectionState::Completed); }));
  auto sink = recordRemoteAudio(c);
  auto offer = platform::rtc::parseSdp(c.a->localDescription()->sdp(), nullptr);
  auto answer = platform::rtc::parseSdp(c.b->localDescription()->sdp(), nullptr);
  std::string ua = offer->iceCredentials().first, ub = answer->iceCredentials().first;
  platform::LoopbackNetwork::instance().setLinkCondition(ua, ub, {25, 0, 30});
  auto expandRate = [&] {
    return std::atof(report(getStats(*c.b), "recv", "audio")["googSpeechExpandRate"].c_str());
  };
  EXPECT_TRUE(waitUntil([&] { return expandRate() > 0.05; }, std::chrono::milliseconds(5000)));
  platform::LoopbackNetwork::instance().setLinkCondition(ua, ub, {});
  double before = sink->seconds();
  ASSERT_TRUE(waitUntil([&] { return sink->seconds() >= before + 1.0; }));
  EXPECT_NEAR(platform::rtc::ToneSource::kFrequencyHz, dominantFrequency(sink->last(0.5), 48000),
              5);
  EXPECT_NEAR(platform::rtc::ToneSource::kFullVolumeAmplitude, peak(sink->last(0.5)), 1500);
}

namespace {

// The numbers of the synthetic pictures that reach a renderer, read from the decoded pixels.
class PictureNumberRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame& frame) override {
    auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    width = frame.width;
    height = frame.height;
    if (frame.captureTimeMs > 0) ++withCaptureTime;
    if (pixels && pixels->pixelBuffer())
      if (auto number = platform::rtc::readSyntheticPictureNumber(*pixels->pixelBuffer()))
        numbers.push_back(*number);
  }
  std::vector<uint32_t> numbersSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    return numbers;
  }
  std::mutex mutex;
  int frames = 0, width = 0, height = 0, withCaptureTime = 0;
  std::vector<uint32_t> numbers;
};

// Installs a field trial for the lifetime of the object (before the factory is made).
struct ScopedFieldTrial {
  explicit ScopedFieldTrial(std::map<std::string, std::string> trials) {
    RTCInitFieldTrialDictionary(trials);
  }
  ~ScopedFieldTrial() { RTCInitFieldTrialDictionary({}); }
};

}  // namespace

// The sender encodes its source's pictures with the codec pair the field trial chose and the
// receiver decodes them: the renderer gets pixels whose picture numbers follow each other as
// they were drawn, at the size the codec sends.
TEST(VideoDecoderEngine, DecodedPicturesCarryTheSendersNumbersInOrder) {
  struct Case {
    const char* trial;
    const char* payloadType;
    const char* codec;
    int width, height;
    bool captureTime;  // only H.264 frames carry the capture-time message
  } cases[] = {{"", "96", "H264", 640, 480, true}, {"3", "98", "H263", 352, 288, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.codec);
    ScopedFieldTrial trial(std::map<std::string, std::string>{{"QRTC.Video.Codec.Type", k.trial}});
    Call c;
    // H.263 pictures come in fixed sizes only; others would be scaled, and the numbers with them.
    c.video->source()->adaptOutputFormatToWidth(k.width, k.height, 25);
    c.negotiate({}, [&](std::string sdp) { return preferVideoPayloadType(sdp, k.payloadType); });
    ASSERT_TRUE(waitUntil([&] { return c.remoteVideo() != nullptr; }));
    auto renderer = std::make_shared<PictureNumberRenderer>();
    c.remoteVideo()->addRenderer(renderer);
    ASSERT_TRUE(
        waitUntil([&] { return renderer->numbersSeen().size() >= 30; }, std::chrono::seconds(10)));
    auto numbers = renderer->numbersSeen();
    // Pictures that find the encoder thread still busy are skipped, and a decoder that falls
    // behind drops up to the next key frame, so how many numbers go missing between two frames
    // depends on how long those threads are kept off the processor: only the order is fixed.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]) << i;
    {
      std::lock_guard<std::mutex> lock(renderer->mutex);
      EXPECT_EQ(size_t(renderer->frames), renderer->numbers.size()) << "a picture without pixels";
      EXPECT_EQ(renderer->width, k.width);
      EXPECT_EQ(renderer->height, k.height);
      EXPECT_EQ(renderer->withCaptureTime > 0, k.captureTime);
    }
    auto recv = report(getStats(*c.b), "recv", "video");
    EXPECT_EQ(k.codec, recv["googCodecName"]);
    EXPECT_EQ(k.width, num(recv, "googFrameWidthReceived"));
    auto send = report(getStats(*c.a), "send", "video");
    EXPECT_GE(num(send, "framesEncoded"), 30);
  }
}

// A captured frame is encoded once: while the capturer hands in nothing new, the frames that
// fall due within the next second send nothing, so the receiver gets each captured picture
// exactly once, in order. Only a key frame the receiver asks for encodes a picture again, and
// a capturer still for a second repeats its picture: a round in which the test was kept off the
// processor that long shows nothing and is run again.
TEST(VideoDecoderEngine, EachCapturedPictureIsEncodedOnce) {
  using Steady = std::chrono::steady_clock;
  // Below the engine's one second repeat, with room for its millisecond rounding.
  constexpr auto kStillest = std::chrono::milliseconds(900);
  Call c;
  auto source = c.video->source();
  const auto capture = [&](uint32_t number) {
    RTCVideoFrame frame;
    frame.width = 640;
    frame.height = 480;
    frame.buffer =
        std::make_shared<RTCCVPixelBuffer>(platform::rtc::drawSyntheticPicture(640, 480, number));
    source->didCaptureVideoFrame(frame);
  };
  capture(1000);
  c.negotiate();
  ASSERT_TRUE(waitUntil([&] { return c.remoteVideo() != nullptr; }));
  auto renderer = std::make_shared<PictureNumberRenderer>();
  c.remoteVideo()->addRenderer(renderer);
  const auto seen = [&](uint32_t number) {
    auto numbers = renderer->numbersSeen();
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
  };
  const auto sent = [&](const char* media, const char* key) {
    return num(report(getStats(*c.a), "send", media), key);
  };
  const auto encoded = [&] { return sent("video", "framesEncoded"); };
  const auto keyFramesAsked = [&] { return sent("video", "googPlisReceived"); };
  ASSERT_TRUE(waitUntil([&] { return encoded() >= 1; }, std::chrono::seconds(10)));
  bool shown = false;
  for (uint32_t first = 1001; !shown && first < 1001 + 3 * 100; first += 100) {
    const int64_t askedBefore = keyFramesAsked();
    // Each picture is still from just before its capture until the next capture returns.
    auto stillFrom = Steady::now();
    auto stillest = Steady::duration::zero();
    capture(first);
    ASSERT_TRUE(waitUntil([&] { return seen(first); }, std::chrono::seconds(10))) << first;
    // Counted once its picture went out, so the previous one can no longer be repeated.
    const int64_t encodedAtFirst = encoded();
    for (uint32_t number = first + 1; number < first + 5; ++number) {
      const auto before = Steady::now();
      capture(number);
      stillest = std::max(stillest, Steady::now() - stillFrom);
      stillFrom = before;
      ASSERT_TRUE(waitUntil([&] { return seen(number); }, std::chrono::seconds(10))) << number;
    }
    // A third of a second of audio goes out, time for several video frames to fall due.
    const int64_t audioPackets = sent("audio", "packetsSent");
    ASSERT_TRUE(waitUntil([&] { return sent("audio", "packetsSent") >= audioPackets + 15; }));
    auto numbers = renderer->numbersSeen();
    const int64_t reencoded = encoded() - encodedAtFirst - 4;
    const int64_t asked = keyFramesAsked() - askedBefore;
    stillest = std::max(stillest, Steady::now() - stillFrom);
    if (stillest >= kStillest) continue;
    shown = true;
    numbers.erase(numbers.begin(), std::find(numbers.begin(), numbers.end(), first));
    std::vector<uint32_t> distinct = numbers;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct, (std::vector<uint32_t>{first, first + 1, first + 2, first + 3, first + 4}));
    EXPECT_GE(reencoded, 0);
    EXPECT_LE(reencoded, asked) << "a picture encoded again unasked";
    EXPECT_LE(int64_t(numbers.size()) - 5, asked) << "a picture received again unasked";
  }
  EXPECT_TRUE(shown) << "every round was kept off the processor for a second";
}
