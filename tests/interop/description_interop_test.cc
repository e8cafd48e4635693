// Descriptions that Chromium writes and descriptions that the engine writes, each taken by the
// other side. Only the descriptions count here, so the engine stays on its simulated network.
#include <gtest/gtest.h>

#include <sstream>

#include "native/srs_sdp.h"
#include "platform/webrtc/sdp.h"
#include "tests/interop/browser_peer.h"
#include "tests/platform/webrtc/fixture.h"

using namespace interop;
using namespace webrtc_test;

namespace {

// The engine's side: a connection that sends a microphone and a camera.
struct EnginePeer {
  EnginePeer() {
    pc = factory.peerConnectionWithConfiguration(RTCConfiguration(), RTCMediaConstraints(),
                                                 recorder);
    auto audio = factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "mic");
    auto video = factory.videoTrackWithSource(factory.videoSource(), "camera");
    pc->addTrack(audio, {"engine"});
    pc->addTrack(video, {"engine"});
  }
  ~EnginePeer() { pc->close(); }

  // Takes a remote offer and answers it; the answer's text, empty with `error` set on a refusal.
  std::string answer(const std::string& offerSdp, std::string& error) {
    error = setDescription(
        *pc, std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, offerSdp), false);
    if (!error.empty()) return "";
    auto answer = createAnswer(*pc);
    if (!answer) {
      error = "no answer";
      return "";
    }
    error = setDescription(*pc, answer, true);
    return error.empty() ? answer->sdp() : "";
  }

  RTCPeerConnectionFactory factory;
  std::shared_ptr<Recorder> recorder = makeRecorder();
  std::shared_ptr<RTCPeerConnection> pc;
};

class DescriptionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = BrowserHarness::unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(browser.open(error)) << error;
  }

  void call(Json::Value request) { ASSERT_TRUE(browser.call(request)) << browser.error(); }
  void addTransceiver(const std::string& kind, const std::string& direction) {
    auto m = message("addTransceiver");
    m["kind"] = kind;
    m["direction"] = direction;
    call(m);
  }

  // The browser offers, the engine answers, the browser takes the answer.
  void browserOffers(std::string* offerOut = nullptr) {
    auto offer = browser.offer();
    ASSERT_TRUE(offer) << browser.error();
    std::string error;
    std::string answer = engine.answer(*offer, error);
    ASSERT_EQ("", error) << *offer;
    EXPECT_EQ("", descriptionMismatch(*offer, answer)) << *offer << "\n" << answer;
    EXPECT_TRUE(browser.setAnswer(answer)) << browser.error() << "\n" << answer;
    if (offerOut) *offerOut = *offer;
  }

  BrowserPeer browser;
  EnginePeer engine;
};

std::vector<std::string> linesStartingWith(const std::string& sdp,
                                           const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const auto& p : prefixes)
      if (line.rfind(p, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace

// Chromium's offer of a microphone, a camera, two more video sections and a data channel is
// answered section for section, and Chromium takes the answer; so is its next offer, which
// stops one video section and adds an audio one.
TEST_F(DescriptionInterop, BrowserOffersAreAnsweredSectionForSection) {
  auto media = message("addMedia");
  media["audio"] = true;
  media["video"] = true;
  call(media);
  addTransceiver("video", "recvonly");
  addTransceiver("video", "sendonly");
  auto channel = message("createDataChannel");
  channel["label"] = "chat";
  call(channel);
  std::string first;
  browserOffers(&first);
  auto parsed = platform::rtc::parseSdp(first, nullptr);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(5u, parsed->media.size());
  EXPECT_EQ("application", parsed->media[4].kind);

  auto stop = message("stopTransceiver");
  stop["mid"] = parsed->media[2].mid;
  call(stop);
  addTransceiver("audio", "sendrecv");
  std::string second;
  browserOffers(&second);
  auto again = platform::rtc::parseSdp(second, nullptr);
  ASSERT_TRUE(again);
  ASSERT_EQ(6u, again->media.size());
  EXPECT_TRUE(again->media[2].rejected());
  auto answer = platform::rtc::parseSdp(engine.pc->localDescription()->sdp(), nullptr);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->media[2].rejected());
  // Chromium lists VP8 first; the engine answers with what it sends.
  for (const auto& m : answer->media)
    if (m.kind == "video" && !m.rejected()) {
      ASSERT_FALSE(m.codecs.empty());
      EXPECT_EQ("H264", m.codecs[0].name) << m.mid;
      EXPECT_NE(std::string::npos, m.codecs[0].fmtp.find("packetization-mode=1")) << m.mid;
    }
}

// The engine's offer of audio, video and data is answered by Chromium section for section, and
// the engine takes that answer.
TEST_F(DescriptionInterop, EngineOffersAreAnsweredByTheBrowser) {
  engine.pc->dataChannelForLabel("chat", RTCDataChannelConfiguration());
  auto media = message("addMedia");
  media["audio"] = true;
  call(media);
  auto offer = createOffer(*engine.pc);
  ASSERT_TRUE(offer);
  ASSERT_EQ("", setDescription(*engine.pc, offer, true));
  auto answer = browser.answer(offer->sdp());
  ASSERT_TRUE(answer) << browser.error() << "\n" << offer->sdp();
  EXPECT_EQ("", descriptionMismatch(offer->sdp(), *answer)) << offer->sdp() << "\n" << *answer;
  EXPECT_EQ("", setDescription(*engine.pc,
                               std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, *answer),
                               false))
      << *answer;
}

// The SDP model reads Chromium's offer and writes it again with every line that the engine
// needs, and the engine takes what it wrote.
TEST_F(DescriptionInterop, SdpModelKeepsWhatTheEngineNeedsOfABrowserOffer) {
  auto media = message("addMedia");
  media["audio"] = true;
  media["video"] = true;
  call(media);
  auto channel = message("createDataChannel");
  channel["label"] = "chat";
  call(channel);
  auto offer = browser.offer();
  ASSERT_TRUE(offer) << browser.error();
  SrsSdp model;
  ASSERT_EQ(kSrsSuccess, model.parse(*offer));
  std::ostringstream written;
  ASSERT_EQ(kSrsSuccess, model.encode(written));
  const std::vector<std::string> needed = {"m=",
                                           "a=group:BUNDLE",
                                           "a=mid:",
                                           "a=ice-ufrag:",
                                           "a=ice-pwd:",
                                           "a=fingerprint:",
                                           "a=setup:",
                                           "a=rtpmap:",
                                           "a=fmtp:",
                                           "a=rtcp-fb:",
                                           "a=extmap:",
                                           "a=ssrc:",
                                           "a=ssrc-group:",
                                           "a=msid:",
                                           "a=sendrecv",
                                           "a=sendonly",
                                           "a=recvonly",
                                           "a=rtcp-mux",
                                           "a=candidate:",
                                           "a=sctp-port:"};
  auto before = linesStartingWith(*offer, needed);
  auto after = linesStartingWith(written.str(), needed);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::vector<std::string> lost;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << "lost: " << ::testing::PrintToString(lost) << "\n" << written.str();
  std::string error;
  engine.answer(written.str(), error);
  EXPECT_EQ("", error) << written.str();
}
