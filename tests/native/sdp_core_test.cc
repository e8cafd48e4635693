/*
 * Checks the core that turns the engine's SDP offers into facts and writes session descriptions
 * from those facts and the server's parameters. The main path is readyCore(), which reads a
 * publisher and a subscriber offer into one AuricCore, then params() for the server side of the
 * same mode, then a mock call whose optional text is compared with a golden or searched for single
 * lines. The facts stay in the core, so an offer has to be read before a description that draws on
 * it is written. Further tests cover refused input, the choice of H.264 level, the template table
 * and the log.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "native/auric_core.h"
#include "native/core_log.h"
#include "native/sdp_templates.h"
#include "platform/foundation/json.h"
#include "tests/native/test_files.h"
#include "tests/support/core_log_capture.h"

namespace {

using platform::test::CoreLogCapture;

// Goes into the last argument of initWithIp for the modes "dtls" and "none"; params() puts
// kServerKey in the same place for "sdes".
const char* kServerFingerprint =
    "0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:"
    "E1:F0";
const char* kServerKey = "c2VydmVyIHNkZXMga2V5IGZvciB0aGUgdGVzdHMhIQ";
const char* kServerPwd = "ServerIcePassword0123456";

std::string corpus(const std::string& name) {
  return sdptest::readFile(sdptest::dataPath("corpus/" + name));
}

// The last argument of initWithIp has two uses: it carries the key in sdes mode and the
// certificate digest otherwise. The mode given here therefore has to match the mode of the core
// that receives the result.
SyntheSdpParams params(const std::string& mode, const std::string& role) {
  return SyntheSdpParams::initWithIp(std::string("198.51.100.20"), 30000, "SrvU", kServerPwd, role,
                                     mode == "sdes" ? kServerKey : kServerFingerprint);
}

// A core that has read the publisher offer and the subscriber side's own offer of one mode.
AuricCore readyCore(const std::string& mode, bool highProfile = false) {
  AuricCore core(mode, highProfile);
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a core. A failed reading is reported, but the core is still handed to
  // the test.
  EXPECT_TRUE(core.parsePublisherOfferSdp(corpus("engine_publisher_offer_" + mode + ".sdp"), "h264",
                                          "opus", 96, 111));
  // The mode "none" borrows the dtls subscriber offer, while its publisher offer is a corpus file
  // of its own.
  std::string sub = mode == "none" ? "engine_subscriber_offer_dtls.sdp"
                                   : "engine_subscriber_offer_" + mode + ".sdp";
  EXPECT_TRUE(core.parseSubscriberAnswerSdp(corpus(sub), "h264", "opus", 96, 111));
  return core;
}

const std::vector<std::string> kModes = {"dtls", "sdes", "none"};

TEST(SdpCore, PublisherAnswerGolden) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode);
    AuricCore core = readyCore(mode);
    auto answer = core.mockPublisherAnswerSdp(params(mode, "passive"), true, true, true);
    ASSERT_TRUE(answer);
    sdptest::expectGolden("publisher_answer_" + mode + ".sdp", *answer);
  }
  // This core has read only a publisher offer, which is enough for a publisher answer. The last
  // flag is false here, and the golden is the one without FEC.
  AuricCore core("dtls", false);
  ASSERT_TRUE(core.parsePublisherOfferSdp(corpus("engine_publisher_offer_video_first.sdp"), "h264",
                                          "opus", 96, 111));
  auto answer = core.mockPublisherAnswerSdp(params("dtls", "passive"), true, true, false);
  ASSERT_TRUE(answer);
  sdptest::expectGolden("publisher_answer_dtls_video_first_nofec.sdp", *answer);
}

TEST(SdpCore, SubscriberRemoteOfferGolden) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode);
    AuricCore core = readyCore(mode);
    // Method and golden names run crosswise: mockSubscriberAnswerSdp writes the offer the
    // subscriber receives, and mockSubscriberOfferSdp writes the answer it sets locally. The three
    // lists hold SSRCs, the third those for FlexFEC, with one entry per stream, so a count of 2
    // comes with two entries in each.
    auto offer = core.mockSubscriberAnswerSdp(params(mode, "actpass"), {1111, 1112}, {2221, 2222},
                                              {3331, 3332}, true, true, true, 2);
    ASSERT_TRUE(offer);
    sdptest::expectGolden("subscriber_offer_" + mode + ".sdp", *offer);
  }
  // FlexFEC list shorter than the video list; the second video section keeps the template's
  // group and carries its video SSRC on every line.
  AuricCore core = readyCore("dtls");
  auto offer = core.mockSubscriberAnswerSdp(params("dtls", "actpass"), {1111, 1112}, {2221, 2222},
                                            {3331}, true, true, true, 2);
  ASSERT_TRUE(offer);
  sdptest::expectGolden("subscriber_offer_dtls_short_fec_list.sdp", *offer);
  // With the FEC flag off the third list may be empty; the count of 1 matches the single entry in
  // the other two lists.
  auto plain = core.mockSubscriberAnswerSdp(params("dtls", "actpass"), {1111}, {2221}, {}, true,
                                            true, false, 1);
  ASSERT_TRUE(plain);
  sdptest::expectGolden("subscriber_offer_dtls_nofec.sdp", *plain);
}

TEST(SdpCore, SubscriberLocalAnswerGolden) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode);
    AuricCore core = readyCore(mode);
    // No SSRC lists are passed: the local answer is for a side that only receives, so it needs
    // only the server parameters, the flags and the stream count.
    auto answer = core.mockSubscriberOfferSdp(params(mode, "active"), true, true, true, 2);
    ASSERT_TRUE(answer);
    sdptest::expectGolden("subscriber_answer_" + mode + ".sdp", *answer);
  }
}

TEST(SdpCore, FactsJsonGolden) {
  AuricCore core("dtls", false);
  auto pub = core.parsePublisherOfferSdp(corpus("engine_publisher_offer_dtls.sdp"), "h264", "opus",
                                         96, 111);
  ASSERT_TRUE(pub);
  sdptest::expectGolden("facts_publisher.json", *pub);
  auto sub = core.parseSubscriberAnswerSdp(corpus("engine_subscriber_offer_dtls.sdp"), "h264",
                                           "opus", 96, 111);
  ASSERT_TRUE(sub);
  sdptest::expectGolden("facts_subscriber.json", *sub);

  // A second core is needed because the key exchange mode is fixed when the core is constructed.
  AuricCore sdes("sdes", false);
  auto key = sdes.parsePublisherOfferSdp(corpus("engine_publisher_offer_sdes.sdp"), "h264", "opus",
                                         96, 111);
  ASSERT_TRUE(key);
  sdptest::expectGolden("facts_publisher_sdes.json", *key);
}

TEST(SdpCore, FactsFollowTheArgumentsAndTheOffer) {
  AuricCore core("dtls", false);
  // The payload types 100 and 120 differ from the 96 and 111 used elsewhere, so finding them in
  // the facts shows that they come from the arguments. The FlexFEC values checked below are not
  // among the arguments.
  auto facts = core.parsePublisherOfferSdp(corpus("engine_publisher_offer_dtls.sdp"), "h264",
                                           "opus", 100, 120);
  ASSERT_TRUE(facts);
  auto json = platform::jsonParse(*facts);
  ASSERT_TRUE(json);
  EXPECT_EQ(100, platform::jsonInt64(*json, "video_pt"));
  EXPECT_EQ(120, platform::jsonInt64(*json, "audio_pt"));
  EXPECT_EQ(2004, platform::jsonInt64(*json, "video_flexfec_ssrc"));
  EXPECT_EQ(35, platform::jsonInt64(*json, "video_flexfec_pt"));
  EXPECT_EQ(90000, platform::jsonInt64(*json, "video_flexfec_clock_rate"));
  EXPECT_EQ('\n', facts->back());
  // Codec names and payload types stay those of the first successful reading.
  EXPECT_EQ(100, core.videoPt());
  EXPECT_EQ(120, core.audioPt());
  // Codec and video payload type both differ from the first call. The reading succeeds, yet h264
  // and 100 stay, so a caller who wants other values needs a new core.
  EXPECT_TRUE(core.parsePublisherOfferSdp(corpus("engine_publisher_offer_dtls.sdp"), "h265", "opus",
                                          102, 111));
  EXPECT_EQ("h264", core.videoCodec());
  EXPECT_EQ(100, core.videoPt());
  // The extra parentheses keep the commas of the template arguments and the braces from splitting
  // the macro's argument list.
  EXPECT_EQ((std::array<int32_t, 3>{1, 0, 2}), core.pubOrder());

  // No video: zero SSRC and empty texts; the answer's fmtp ends in "profile-level-id=".
  AuricCore audioOnly("dtls", false);
  auto a =
      audioOnly.parsePublisherOfferSdp(corpus("engine_audio_only.sdp"), "h264", "opus", 96, 111);
  ASSERT_TRUE(a);
  auto aj = platform::jsonParse(*a);
  ASSERT_TRUE(aj);
  EXPECT_EQ(0, platform::jsonInt64(*aj, "video_ssrc"));
  EXPECT_EQ("", platform::jsonString(*aj, "video_mid"));
  // The FlexFEC member is left out altogether when there is no video, so a reader has to test for
  // its presence.
  EXPECT_FALSE(platform::jsonMember(*aj, "video_flexfec_ssrc"));
  auto answer = audioOnly.mockPublisherAnswerSdp(params("dtls", "passive"), true, true, false);
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos,
            answer->find(
                "a=fmtp:96 level-asymmetry-allowed=1;profile-level-id=;packetization-mode=1\r\n"));
}

TEST(SdpCore, FactsRefuseUnusableDescriptions) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The cases fail at successive stages: the check for empty input, the parser (an empty line
  // makes it return 100), the search for media sections, and the reading of facts from a section
  // that is neither audio nor video.
  const std::vector<Case> cases = {
      {"empty", "", "input params error"},
      {"unparsable", "v=0\r\n\r\n", "parse failed, ret:100"},
      {"no sections", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n",
       "not found MediaDescription"},
      {"only application",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\nm=application 9 SCTP "
       "webrtc-datachannel\r\n",
       "get_info fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture and core are new for each case, so a message or codec name left by an earlier case
    // cannot satisfy the checks. One capture serves both readings, and the message may come from
    // either.
    CoreLogCapture log;
    AuricCore core("dtls", false);
    EXPECT_FALSE(core.parsePublisherOfferSdp(c.text, "h264", "opus", 96, 111));
    EXPECT_FALSE(core.parseSubscriberAnswerSdp(c.text, "h264", "opus", 96, 111));
    EXPECT_TRUE(log.contains(c.message)) << log.all();
    // A refused reading does not fix the codec name, unlike the first successful one.
    EXPECT_EQ("", core.videoCodec());
  }
}

// Builds an offer with one video section that lists the levels in order under payload types from
// 96 upwards. For {"42e01f", "640c1f"} the "m=" line ends in " 96 97", and 97 gets the fmtp line
// with 640c1f.
std::string offerWithLevels(const std::vector<std::string>& levels) {
  std::string formats, lines;
  int pt = 96;
  for (const auto& level : levels) {
    formats += " " + std::to_string(pt);
    lines += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
    lines +=
        "a=fmtp:" + std::to_string(pt) + " packetization-mode=1;profile-level-id=" + level + "\r\n";
    ++pt;
  }
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF" +
         formats + "\r\na=mid:0\r\n" + lines;
}

TEST(SdpCore, ProfileChoice) {
  struct Case {
    std::vector<std::string> offered;
    bool highProfile;
    const char* chosen;
  };
  // Position and flag both matter. In the last case 640c1f stands fourth and is not read, so
  // 42e01f is chosen, although the first case prefers 640c1f to 42e01f under the same flag.
  const std::vector<Case> cases = {
      {{"42e01f", "640c1f"}, false, "640c1f"},
      {{"640c1f", "42e01f"}, true, "42e01f"},
      {{"4d001f", "42e01f"}, false, "42e01f"},
      {{"640c1f", "640c1f", "42001f", "420033"}, false, "640c1f"},  // only three are read
      {{"64001f", "4d0032", "42e01f", "640c1f"}, false, "42e01f"},
  };
  for (const auto& c : cases) {
    AuricCore core("dtls", c.highProfile);
    ASSERT_TRUE(core.parsePublisherOfferSdp(offerWithLevels(c.offered), "h264", "opus", 96, 111));
    auto answer = core.mockPublisherAnswerSdp(params("dtls", "passive"), false, true, false);
    ASSERT_TRUE(answer);
    // The answer's fmtp line carries the payload type passed to the reading, not the one the level
    // was offered under. In the last case 42e01f is offered as 98 and still appears on the line
    // for 96.
    EXPECT_NE(std::string::npos,
              answer->find(std::string("a=fmtp:96 level-asymmetry-allowed=1;profile-level-id=") +
                           c.chosen + ";packetization-mode=1\r\n"))
        << c.chosen << "\n"
        << *answer;
  }
  // An empty list gives an empty string rather than a default level, which is how an offer without
  // video ends up with a bare "profile-level-id=".
  EXPECT_EQ("", AuricCore::pick_profile_level_id({}, true));
}

// An answer has to keep the section order of its offer, because the two are matched by position.
// The offer read here puts video first.
TEST(SdpCore, MidsFollowThePublisherOffer) {
  AuricCore core("dtls", false);
  ASSERT_TRUE(core.parsePublisherOfferSdp(corpus("engine_publisher_offer_video_first.sdp"), "h264",
                                          "opus", 96, 111));
  auto answer = core.mockPublisherAnswerSdp(params("dtls", "passive"), true, true, false);
  ASSERT_TRUE(answer);
  size_t video = answer->find("m=video");
  size_t audio = answer->find("m=audio");
  ASSERT_NE(std::string::npos, video);
  EXPECT_LT(video, audio);
  EXPECT_NE(std::string::npos, answer->find("a=group:BUNDLE 0 1 2\r\n"));
}

// Server values that cannot make a sound description give no description.
TEST(SdpCore, UnusableServerParametersGiveNothing) {
  AuricCore core = readyCore("dtls");
  std::vector<std::pair<const char*, SyntheSdpParams>> cases;
  auto base = params("dtls", "passive");
  // Each edit works on its own copy of the valid base, so a case differs from it in one field and
  // the refusal can be put down to that field.
  auto with = [&](auto edit) {
    SyntheSdpParams p = base;
    edit(p);
    return p;
  };
  cases.push_back({"absent address", with([](SyntheSdpParams& p) { p.ip.reset(); })});
  cases.push_back({"empty address", with([](SyntheSdpParams& p) { p.ip = ""; })});
  cases.push_back({"IPv6 address", with([](SyntheSdpParams& p) { p.ip = "2001:db8::1"; })});
  cases.push_back({"host name", with([](SyntheSdpParams& p) { p.ip = "media.example"; })});
  cases.push_back({"address with blank", with([](SyntheSdpParams& p) { p.ip = "1.2.3.4 x"; })});
  cases.push_back({"port 0", with([](SyntheSdpParams& p) { p.port = 0; })});
  cases.push_back({"port 65536", with([](SyntheSdpParams& p) { p.port = 65536; })});
  cases.push_back({"negative port", with([](SyntheSdpParams& p) { p.port = -1; })});
  // The value is 4294967376. Cut to 32 bits it would become 80, a valid port, so the range has to
  // be checked on the 64-bit value.
  cases.push_back(
      {"huge port", with([](SyntheSdpParams& p) { p.port = (int64_t{1} << 32) + 80; })});
  // Written as it stands, this password would end its line and add a second setup attribute to the
  // description.
  cases.push_back({"line break in password",
                   with([](SyntheSdpParams& p) { p.icePwd = "pwd\r\na=setup:active"; })});
  cases.push_back(
      {"blank in fingerprint", with([](SyntheSdpParams& p) { p.fingerprint = "A B"; })});
  for (const auto& [name, p] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(core.mockPublisherAnswerSdp(p, true, true, true));
    EXPECT_FALSE(core.mockSubscriberAnswerSdp(p, {1}, {2}, {3}, true, true, true, 1));
    EXPECT_FALSE(core.mockSubscriberOfferSdp(p, true, true, true, 1));
  }
  // A mode outside kModes is accepted by the constructor; the refusal shows only when a
  // description is asked for, even with valid parameters.
  AuricCore odd("srtp", false);
  EXPECT_FALSE(odd.mockPublisherAnswerSdp(base, true, true, true));
}

// A subscriber description is made for at least one stream; none or fewer gives nothing rather
// than a description without media sections.
TEST(SdpCore, NoStreamsGiveNoSubscriberDescription) {
  AuricCore core = readyCore("dtls");
  for (int32_t count : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(count);
    CoreLogCapture log;
    EXPECT_FALSE(core.mockSubscriberAnswerSdp(params("dtls", "actpass"), {1}, {2}, {3}, true, true,
                                              true, count));
    EXPECT_FALSE(core.mockSubscriberOfferSdp(params("dtls", "active"), true, true, true, count));
    // The count is part of the message and the capture is new in each round, so the match belongs
    // to this count.
    EXPECT_TRUE(log.contains("invalid stream count:" + std::to_string(count)));
  }
  // The same core still writes a description for one stream, so the refusals above leave it
  // usable.
  EXPECT_TRUE(core.mockSubscriberOfferSdp(params("dtls", "active"), true, true, true, 1));
}

// Values substituted into the templates are data: format directives in them stay text.
TEST(SdpCore, SubstitutedValuesAreNotFormats) {
  AuricCore core("dtls", false);
  // The level is copied from the offer into both descriptions below, though no subscriber offer is
  // read. Used as a printf format, "%s" or "%n" would make the call read or write through
  // arguments that were not passed.
  ASSERT_TRUE(core.parsePublisherOfferSdp(offerWithLevels({"%s%d%n%x"}), "h264", "opus", 96, 111));
  auto pub = core.mockPublisherAnswerSdp(params("dtls", "passive"), false, true, false);
  ASSERT_TRUE(pub);
  EXPECT_NE(std::string::npos, pub->find("profile-level-id=%s%d%n%x;packetization-mode=1\r\n"));
  auto sub =
      core.mockSubscriberAnswerSdp(params("dtls", "actpass"), {1}, {2}, {}, true, true, false, 2);
  ASSERT_TRUE(sub);
  EXPECT_NE(std::string::npos,
            sub->find("a=fmtp:96 profile-level-id=%s%d%n%x;packetization-mode=1\r\n"));
  EXPECT_NE(std::string::npos, sub->find("a=mid:4\r\n"));
  // The role and the user fragment come from the server side and take the same route into the
  // text; percent signs in them are no ground for refusal.
  auto server = params("dtls", "%s%n");
  server.iceUfrag = "%d%s";
  auto ans = core.mockSubscriberOfferSdp(server, true, true, false, 1);
  ASSERT_TRUE(ans);
  EXPECT_NE(std::string::npos, ans->find("a=ice-ufrag:%d%s\r\n"));
  EXPECT_NE(std::string::npos, ans->find("a=setup:%s%n\r\n"));
}

TEST(SdpCore, TemplatesHaveTheirShape) {
  // One side is a std::string so that the contents are compared and not the two pointers.
  EXPECT_EQ(std::string(kSdpTemplates[8]), kSdpTemplates[9]);
  EXPECT_EQ(std::string(kSdpTemplates[17]), kSdpTemplates[21]);
  EXPECT_STREQ("level-asymmetry-allowed=1;", kSdpTemplates[11]);
  EXPECT_STREQ("35", kSdpTemplates[28]);
  EXPECT_STREQ("640c1f", kSdpTemplates[29]);
  // Line counts of the multi-line templates.
  const std::vector<std::pair<int, int>> counts = {
      {0, 6},   {10, 13}, {12, 7},  {13, 6},  {14, 6}, {15, 18}, {16, 11}, {17, 6}, {18, 15},
      {19, 13}, {20, 10}, {22, 21}, {23, 13}, {24, 5}, {25, 11}, {26, 10}, {27, 4}};
  for (auto [id, lines] : counts) {
    std::string t = kSdpTemplates[id];
    int crlf = 0;
    // The search resumes two characters on, behind the pair just found. In "a\r\nb\r\n" it finds
    // 1, goes on from 3, finds 4 and ends with a count of 2.
    for (size_t p = t.find("\r\n"); p != std::string::npos; p = t.find("\r\n", p + 2)) ++crlf;
    EXPECT_EQ(lines, crlf) << "template " << id;
    // The closing line break lets templates be joined without running two lines together.
    EXPECT_EQ("\r\n", t.substr(t.size() - 2)) << "template " << id;
  }
}

TEST(SdpCore, SecretsNeverReachTheLog) {
  // The capture starts before the core is made, so what is logged while the offers are read is
  // searched as well.
  CoreLogCapture log(1);
  AuricCore core = readyCore("sdes");
  ASSERT_TRUE(core.mockPublisherAnswerSdp(params("sdes", "passive"), true, true, true));
  ASSERT_TRUE(
      core.mockSubscriberAnswerSdp(params("sdes", "actpass"), {1}, {2}, {3}, true, true, true, 1));
  ASSERT_TRUE(core.mockSubscriberOfferSdp(params("sdes", "active"), true, true, true, 1));
  AuricCore dtls = readyCore("dtls");
  ASSERT_TRUE(dtls.mockPublisherAnswerSdp(params("dtls", "passive"), true, true, true));
  std::string all = log.all();
  // These two checks show that the capture did record the calls; with an empty log the search for
  // secrets below would pass without proving anything.
  EXPECT_TRUE(log.contains("update_sdes_info, size:3", 2));
  EXPECT_TRUE(log.contains("mockPublisherAnswerSdp, result:", 1));
  for (const char* secret : {kServerPwd, kServerKey, "Xy7kLm2NpQ4rSt6uVw8xYz0a",
                             "Bn3mKj8hGf6dSa4pOi2uYt0r", "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
                             "nR5tG9eW2uY8iO3aS6dF1hJ4", "Lq9wE4rT7yU1iP5oA8sD3fG6"})
    EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
}

TEST(SdpCore, BuildId) { EXPECT_EQ("master_09757d8", AuricCore::gitCommitId()); }

}  // namespace
