/*
 * Checks the SDP code in both directions: hand-written texts go through parseSections, and the
 * texts built by publisherAnswer and subscriberOffer are searched for exact substrings and often
 * parsed again to see that they read back as meant. Expected strings mostly include their CR LF,
 * so a match also proves where a line ends and which line follows it. Tests that need ICE and key
 * values seed their own generator with a fixed number and pass it to makeEndpoint, so no state
 * passes from one test to another.
 */
#include "tools/roomserver/sdp_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace roomserver::sdp {
namespace {

// Returns the lines without their CR LF: "a\r\nb\r\n" gives "a" and "b", and an empty text gives
// none. A lone LF does not split a line.
std::vector<std::string> linesOf(const std::string& sdp) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    // EXPECT_NE lets the function go on, so the loop has to end here. Otherwise npos + 2 would
    // wrap round to 1 and the scan would start over near the beginning.
    if (end == std::string::npos) break;
    lines.push_back(sdp.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(SdpTexts, ParsesSectionsWithEitherLineEnding) {
  // The v=0 line before the first m= line belongs to no section, so three m= lines give three
  // sections.
  auto sections = parseSections(
      "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a\r\nm=video 0 RTP/SAVPF 96\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:xyz\r\nm=application 9 UDP/DTLS/SCTP "
      "webrtc-datachannel\r\na=mid:2\r\n");
  // Stops the test here if the count is wrong, since the lines below index the vector.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].media, "audio");
  EXPECT_EQ(sections[0].mid, "a");
  EXPECT_FALSE(sections[0].rejected);
  // The second section has no a=mid line; its mid stays empty and does not inherit "a" from the
  // section before.
  EXPECT_EQ(sections[1].mid, "");
  // Port 0 in an m= line marks a section as refused, while the other two use the placeholder port
  // 9.
  EXPECT_TRUE(sections[1].rejected);
  EXPECT_TRUE(sections[1].hasCrypto);
  EXPECT_EQ(sections[1].protocol, "RTP/SAVPF");
  // The media word "application" becomes "data", the type word that SubscriberSection takes below.
  EXPECT_EQ(streamType(sections[2]), "data");
  EXPECT_TRUE(parseSections("not an sdp").empty());
}

// A video section's codec is the first of H.264 and H.263 in its m= line's order: what an offer
// prefers, what an answer took. Other codecs and payload types without rtpmap are passed over.
// H.264 retransmits under the first listed rtx format whose apt names it.
TEST(SdpTexts, VideoCodecIsTheFirstOfH264AndH263InTheFormatOrder) {
  // In "H.263 first" the m= line lists 98 before 96, so 98 wins although the rtpmap of 96 comes
  // earlier; rtx 97 names 96 and so gives 98 nothing. In "rtx of each" 100 is VP8 and 101 serves
  // it, so 102 is chosen, and 103 matches although its apt follows another parameter.
  struct Case {
    const char* what;
    const char* section;
    VideoCodec codec;
    int payloadType;
    // Empty when no listed rtx format names the chosen codec. The last two cases have no usable
    // rtpmap and expect the fallback instead, H.264 under 96 with rtx 97. Payload type 300 cannot
    // count, because RTP has only seven bits for it.
    std::optional<int> rtxPayloadType;
  } cases[] = {
      {"H.263 first",
       "m=video 9 RTP/AVPF 98 96 97\na=rtpmap:96 H264/90000\na=rtpmap:98 H263/90000\n"
       "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n",
       VideoCodec::H263, 98, std::nullopt},
      {"H.264 first", "m=video 9 RTP/AVPF 96 98\na=rtpmap:98 H263/90000\na=rtpmap:96 H264/90000\n",
       VideoCodec::H264, 96, std::nullopt},
      {"another codec first",
       "m=video 9 RTP/AVPF 100 102\na=rtpmap:100 VP8/90000\n"
       "a=rtpmap:102 h264/90000\n",
       VideoCodec::H264, 102, std::nullopt},
      {"rtx of each",
       "m=video 9 RTP/AVPF 100 101 102 103\na=rtpmap:100 VP8/90000\na=rtpmap:101 rtx/90000\n"
       "a=fmtp:101 apt=100\na=rtpmap:102 H264/90000\na=rtpmap:103 RTX/90000\n"
       "a=fmtp:103 x=1; apt=102\n",
       VideoCodec::H264, 102, 103},
      {"rtx of another codec only",
       "m=video 9 RTP/AVPF 102 101 100\na=rtpmap:100 VP8/90000\na=rtpmap:101 rtx/90000\n"
       "a=fmtp:101 apt=100\na=rtpmap:102 H264/90000\n",
       VideoCodec::H264, 102, std::nullopt},
      {"rtx not in the format list",
       "m=video 9 RTP/AVPF 102\na=rtpmap:102 H264/90000\na=rtpmap:103 rtx/90000\n"
       "a=fmtp:103 apt=102\n",
       VideoCodec::H264, 102, std::nullopt},
      {"lower case", "m=video 9 RTP/AVPF 34\na=rtpmap:34 h263/90000\n", VideoCodec::H263, 34,
       std::nullopt},
      {"no rtpmap", "m=video 9 RTP/AVPF 98\n", VideoCodec::H264, 96, 97},
      {"a broken rtpmap",
       "m=video 9 RTP/AVPF 98 300\na=rtpmap:98\na=rtpmap:x H263/90000\n"
       "a=rtpmap:300 H263/90000\n",
       VideoCodec::H264, 96, 97},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The audio section maps 98 to H.263 on purpose. If its rtpmap leaked into the next section,
    // "no rtpmap" would give H.263 under 98 instead of the fallback.
    auto sections = parseSections(
        std::string("v=0\nm=audio 9 RTP/AVPF 98\na=rtpmap:98 H263/90000\n") + c.section);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].videoCodec, VideoCodec::H264) << "only video sections have one";
    EXPECT_EQ(sections[1].videoCodec, c.codec);
    EXPECT_EQ(sections[1].videoPayloadType, c.payloadType);
    EXPECT_EQ(sections[1].videoRtxPayloadType, c.rtxPayloadType);
  }
}

// The publisher sends H.264 under the payload types of its offer: the answer names those, and
// retransmissions only where the offer has them.
TEST(SdpTexts, H264IsAnsweredUnderTheOffersPayloadTypes) {
  // The first two strings build the offer, the last two must appear in the answer. answerCodecs is
  // one unbroken run of lines, so it also checks their order; in the second case it runs on into
  // "a=candidate:", which proves that no rtx line stands between the fmtp line and the candidates.
  struct Case {
    const char* what;
    const char* formats;
    const char* codecs;
    const char* answerFormats;
    const char* answerCodecs;
  } cases[] = {
      {"96 with rtx 97", "96 97",
       "a=rtpmap:96 H264/90000\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n", "96 97",
       "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\n"
       "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
       "a=fmtp:96 level-asymmetry-allowed=1;profile-level-id=42e01f;packetization-mode=1\r\n"
       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"},
      {"another codec first, no rtx", "100 102",
       "a=rtpmap:100 VP8/90000\na=rtpmap:102 h264/90000\n", "102",
       "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 ccm fir\r\n"
       "a=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
       "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e01f;packetization-mode=1\r\n"
       "a=candidate:"},
      {"rtx of its own", "100 101 102 103",
       "a=rtpmap:100 VP8/90000\na=rtpmap:101 rtx/90000\na=fmtp:101 apt=100\n"
       "a=rtpmap:102 H264/90000\na=rtpmap:103 rtx/90000\na=fmtp:103 apt=102\n",
       "102 103",
       "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e01f;packetization-mode=1\r\n"
       "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"},
  };
  std::mt19937_64 random(5);
  Endpoint endpoint = makeEndpoint(random);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto offer = parseSections(std::string("v=0\nm=video 9 UDP/TLS/RTP/SAVPF ") + c.formats +
                               "\na=mid:0\n" + c.codecs);
    std::string answer = publisherAnswer(offer, endpoint, 1, 1);
    // The CR LF after the formats makes the list complete: for the third case "102 103" must end
    // the line, and 100 and 101 must be gone from its start.
    EXPECT_NE(answer.find(std::string("m=video 9 UDP/TLS/RTP/SAVPF ") + c.answerFormats + "\r\n"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find(c.answerCodecs), std::string::npos) << answer;
    // The third offer has two rtx formats, but 101 retransmits VP8, which the answer drops, so one
    // rtpmap for rtx remains.
    EXPECT_EQ(count(answer, "rtx/90000"), offer[0].videoRtxPayloadType ? 1u : 0u);
    auto answered = parseSections(answer);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].videoPayloadType, offer[0].videoPayloadType);
    EXPECT_EQ(answered[0].videoRtxPayloadType, offer[0].videoRtxPayloadType);
  }
}

// An offer that prefers H.263 is answered with H.263 under its payload type, without rtx; the
// subscriber offer of an H.263 stream carries H.263 and one SSRC.
TEST(SdpTexts, H263StreamsAreAnsweredAndOfferedAsH263) {
  std::mt19937_64 random(3);
  Endpoint endpoint = makeEndpoint(random);
  // The values after the protocol are rejected, hasCrypto, codec and payload type. The rtx payload
  // type is left at its default, and the answer must still have no rtx.
  OfferSection video{"video", "1", "UDP/TLS/RTP/SAVPF", false, false, VideoCodec::H263, 100};
  std::string answer = publisherAnswer({video}, endpoint, 1, 1);
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 100\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=rtpmap:100 H263/90000\r\na=rtcp-fb:100 transport-cc"),
            std::string::npos);
  EXPECT_NE(answer.find("a=rtcp-fb:100 nack pli\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("H264"), std::string::npos);
  EXPECT_EQ(answer.find("rtx"), std::string::npos);
  auto parsed = parseSections(answer);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].videoCodec, VideoCodec::H263);

  SubscriberSection section{"1", "video", true, 222222, 333333, "janusv1", VideoCodec::H263};
  std::string offer = subscriberOffer({section}, {"1"}, endpoint, Encryption::Dtls, 5, 2);
  // The publisher's answer took 100 from its offer. SubscriberSection is given no payload type
  // here, and the offer lists H.263 under 98.
  EXPECT_NE(offer.find("m=video 9 UDP/TLS/RTP/SAVPF 98\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=rtpmap:98 H263/90000\r\n"), std::string::npos);
  EXPECT_NE(offer.find("a=ssrc:222222 cname:janusvideo\r\n"), std::string::npos);
  EXPECT_EQ(offer.find("333333"), std::string::npos) << "no retransmission stream";
  EXPECT_EQ(offer.find("H264"), std::string::npos);
  EXPECT_EQ(parseSections(offer)[0].videoCodec, VideoCodec::H263);
  // Compares the characters, where EXPECT_EQ would compare two pointers. These names are lower
  // case, unlike the H263 and H264 of the rtpmap lines.
  EXPECT_STREQ(videoCodecName(VideoCodec::H263), "h263");
  EXPECT_STREQ(videoCodecName(VideoCodec::H264), "h264");
}

TEST(SdpTexts, PublisherAnswerKeepsTheOffersMidsOrderAndProtection) {
  std::mt19937_64 random(7);
  Endpoint endpoint = makeEndpoint(random);
  // Video comes before audio and the mids are not numbers, so an answer that sorted or renumbered
  // its sections would fail. The third section is already rejected in the offer.
  std::vector<OfferSection> offer = {
      {"video", "v1", "UDP/TLS/RTP/SAVPF", false, false, VideoCodec::H264, 96},
      {"audio", "a0", "UDP/TLS/RTP/SAVPF", false, false, VideoCodec::H264, 96},
      {"video", "x", "UDP/TLS/RTP/SAVPF", true, false, VideoCodec::H264, 96},
      {"application", "d", "UDP/DTLS/SCTP", false, false, VideoCodec::H264, 96},
  };
  std::string answer = publisherAnswer(offer, endpoint, 42, 3);
  auto lines = linesOf(answer);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "v=0");
  // The rejected mid "x" is not bundled, yet its section stays in the answer, because SDP pairs
  // the sections of offer and answer by position.
  EXPECT_NE(answer.find("a=group:BUNDLE v1 a0 d\r\n"), std::string::npos);
  auto parsed = parseSections(answer);
  ASSERT_EQ(parsed.size(), 4u);
  for (size_t i = 0; i < offer.size(); ++i) {
    EXPECT_EQ(parsed[i].media, offer[i].media);
    EXPECT_EQ(parsed[i].mid, offer[i].mid);
    EXPECT_EQ(parsed[i].rejected, offer[i].rejected);
  }
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=rtpmap:111 opus/48000/2"), std::string::npos);
  EXPECT_NE(answer.find("a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96"), std::string::npos);
  EXPECT_NE(answer.find("a=ice-ufrag:" + endpoint.iceUfrag), std::string::npos);
  EXPECT_NE(answer.find("a=ice-pwd:" + endpoint.icePwd), std::string::npos);
  EXPECT_NE(answer.find("a=fingerprint:" + endpoint.fingerprint), std::string::npos);
  // The two are v1 and a0: neither the data section nor the rejected one has a direction line of
  // this kind.
  EXPECT_EQ(count(answer, "a=recvonly"), 2u);
  // v1, a0 and d each have one. Passive means that the server waits for the client to begin the
  // DTLS handshake.
  EXPECT_EQ(count(answer, "a=setup:passive"), 3u);
  EXPECT_EQ(count(answer, "a=crypto:"), 0u);

  // SDES and unencrypted offers keep their protocol; SDES gets a key, no fingerprint.
  std::string sdes = publisherAnswer(
      {{"audio", "0", "RTP/SAVPF", false, true, VideoCodec::H264, 96}}, endpoint, 1, 1);
  EXPECT_NE(sdes.find("m=audio 9 RTP/SAVPF 111"), std::string::npos);
  // The suite takes a 16-byte key and a 14-byte salt; these 30 bytes make exactly 40 base64
  // characters, without padding.
  EXPECT_TRUE(std::regex_search(
      sdes, std::regex("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[A-Za-z0-9+/]{40}\r\n")));
  EXPECT_EQ(sdes.find("a=fingerprint"), std::string::npos);
  std::string none = publisherAnswer(
      {{"video", "0", "RTP/AVPF", false, false, VideoCodec::H264, 96}}, endpoint, 1, 1);
  EXPECT_NE(none.find("m=video 9 RTP/AVPF 96 97"), std::string::npos);
  EXPECT_EQ(none.find("a=crypto"), std::string::npos);
}

TEST(SdpTexts, SubscriberOfferCarriesSsrcLinesThatMapToMids) {
  std::mt19937_64 random(9);
  Endpoint endpoint = makeEndpoint(random);
  // Section 2 is inactive but still has SSRCs, so the checks below can tell whether they are held
  // back. The data section has zeros because it carries no RTP.
  std::vector<SubscriberSection> sections = {
      {"0", "audio", true, 111111, 0, "janusa0", VideoCodec::H264},
      {"1", "video", true, 222222, 333333, "janusv1", VideoCodec::H264},
      {"2", "video", false, 444444, 555555, "janusv2", VideoCodec::H264},
      {"3", "data", true, 0, 0, "janusd3", VideoCodec::H264},
  };
  // The bundled mids are passed separately from the sections; here they are those of the active
  // ones.
  std::string offer = subscriberOffer(sections, {"0", "1", "3"}, endpoint, Encryption::Dtls, 5, 2);
  EXPECT_NE(offer.find("a=group:BUNDLE 0 1 3\r\n"), std::string::npos);
  // The first cname line after each a=mid names the stream's primary SSRC.
  std::regex mid("^a=mid:(\\d+)$"), cname("^a=ssrc:(\\d+) cname:janus(audio|video)$");
  std::map<std::string, std::string> firstSsrc;
  std::string current;
  // A mid holds until the next a=mid line, so the offer has to write a=mid before the SSRC lines
  // of its section. The count check keeps the first SSRC, and a later cname line for
  // retransmissions would not replace it.
  for (const auto& line : linesOf(offer)) {
    std::smatch m;
    if (std::regex_match(line, m, mid)) current = m[1];
    if (std::regex_match(line, m, cname) && !firstSsrc.count(current)) firstSsrc[current] = m[1];
  }
  // For a missing mid, operator[] yields an empty string and the comparison fails. Mid 2 is looked
  // up with count, which adds no entry.
  EXPECT_EQ(firstSsrc["0"], "111111");
  EXPECT_EQ(firstSsrc["1"], "222222");
  EXPECT_FALSE(firstSsrc.count("2")) << "an inactive section carries no SSRC";
  // The order matters: an FID group names the primary SSRC first and its retransmission SSRC
  // second.
  EXPECT_NE(offer.find("a=ssrc-group:FID 222222 333333"), std::string::npos);
  // The inactive section keeps its place with port 0, so the positions of the sections after it do
  // not shift.
  EXPECT_NE(offer.find(
                "m=video 0 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 127.0.0.1\r\na=mid:2\r\na=inactive"),
            std::string::npos);
  EXPECT_NE(offer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  // Sections 0, 1 and 3 have one each. With actpass the offering side leaves the choice of DTLS
  // role to the answer.
  EXPECT_EQ(count(offer, "a=setup:actpass"), 3u);

  // One bundled transport, one SRTP key: every section announces the endpoint's.
  std::string sdes =
      subscriberOffer({sections[0], sections[1]}, {"0", "1"}, endpoint, Encryption::Sdes, 5, 3);
  EXPECT_NE(sdes.find("m=audio 9 RTP/SAVPF 111"), std::string::npos);
  EXPECT_EQ(count(sdes, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + endpoint.sdesKey + "\r\n"),
            2u);
  EXPECT_EQ(sdes.find("a=fingerprint"), std::string::npos);
}

TEST(SdpTexts, EndpointsAreDistinctAndWellFormed) {
  std::mt19937_64 random(1);
  // Both draw from the same generator, a first and then b, so b gets later output and has to
  // differ.
  Endpoint a = makeEndpoint(random), b = makeEndpoint(random);
  EXPECT_NE(a.iceUfrag, b.iceUfrag);
  // ICE asks for a password of at least 22 characters.
  EXPECT_EQ(a.icePwd.size(), 24u);
  // A SHA-256 digest has 32 bytes: 31 pairs followed by a colon and a last one without.
  EXPECT_TRUE(std::regex_match(a.fingerprint, std::regex("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}")));
}

}  // namespace
}  // namespace roomserver::sdp
