/*
 * Checks that session descriptions are parsed into sections, written back without losing lines,
 * and refused when malformed. The first test reads one large offer, inspects the model and then
 * parses and writes the result again; the second runs short texts through parseSdp() and looks at
 * success and at the key exchange found.
 */
#include "platform/webrtc/sdp.h"

#include <gtest/gtest.h>

using namespace platform::rtc;

// A subscriber offer of the kind the server sends: sections with SSRCs, FlexFEC group,
// session-level credentials, and lines the model does not interpret.
TEST(Sdp, ReadsAndWritesSections) {
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=VideoRoom 1\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1 2\r\na=msid-semantic: WMS janus\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:0123456789abcdefghijklmn\r\n"
      "m=audio 9 RTP/SAVPF 111\r\nc=IN IP4 10.0.0.1\r\na=feedstream-key:1319_0\r\na=sendonly\r\n"
      "a=mid:0\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:KEY\r\n"
      "a=ssrc:400575945 cname:janusaudio\r\na=ssrc:400575945 msid:janus janusa0\r\n"
      "m=video 9 RTP/SAVPF 96 35\r\na=mid:1\r\na=sendonly\r\n"
      "a=extmap:8 urn:ietf:params:rtp-hdrext:qrtc_ext_sli\r\na=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 nack pli\r\na=rtpmap:35 flexfec-03/90000\r\n"
      "a=ssrc-group:FEC-FR 741952737 178340844\r\na=ssrc:178340844 cname:janusvideo\r\n"
      "a=ssrc:741952737 cname:janusvideo\r\n"
      "m=application 9 SCTP webrtc-datachannel\r\na=mid:2\r\na=sctmap:5000 webrtc-datachannel "
      "16\r\n";
  std::string error;
  auto s = parseSdp(text, &error);
  ASSERT_TRUE(s) << error;
  ASSERT_EQ(3u, s->media.size());
  // Only the audio section has a crypto line, and that decides for the whole session. Its "KEY" is
  // no usable key, so parsing a description does not validate it.
  EXPECT_EQ(KeyExchange::Sdes, s->keyExchange());
  EXPECT_EQ("abcd", s->media[1].iceUfrag);  // inherited from the session
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), s->bundleMids);
  EXPECT_EQ("opus", s->media[0].codec(111)->name);
  EXPECT_EQ(2, s->media[0].codec(111)->channels);
  EXPECT_EQ(8, s->media[1].extmapId("urn:ietf:params:rtp-hdrext:qrtc_ext_sli"));
  EXPECT_EQ(2u, s->media[1].ssrcs.size());
  EXPECT_EQ("janus janusa0", s->media[0].ssrcs[0].attribute("msid"));
  // The direction is read from the side that wrote the description: "sendonly" means that side
  // sends and does not receive.
  EXPECT_TRUE(s->media[0].sends());
  EXPECT_FALSE(s->media[0].receives());
  std::string out = writeSdp(*s);
  // Lines the model does not interpret must survive being written, and the sctmap line must come
  // out in its original form.
  EXPECT_NE(std::string::npos, out.find("a=feedstream-key:1319_0\r\n"));
  EXPECT_NE(std::string::npos, out.find("a=sctmap:5000 webrtc-datachannel 16\r\n"));
  EXPECT_NE(std::string::npos, out.find("a=ssrc-group:FEC-FR 741952737 178340844\r\n"));
  auto again = parseSdp(out, &error);
  ASSERT_TRUE(again);
  // The second output is compared with the first, not with the input, so the writer may arrange
  // lines its own way as long as the result is stable.
  EXPECT_EQ(writeSdp(*again), out);
}

TEST(Sdp, KeyExchangeAndRejectsMalformedInput) {
  struct Case {
    const char* text;
    bool ok;
    // Bare line feeds are accepted, and an unreadable rtpmap or ssrc attribute does not fail the
    // text. A missing version, a broken media line or a line without the type=value form does.
    KeyExchange mode;
  } cases[] = {
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 AA\r\n", true,
       KeyExchange::Dtls},
      {"v=0\nm=audio 9 RTP/AVPF 111\n", true, KeyExchange::None},
      {"m=audio 9 RTP/AVPF 111\r\n", false, KeyExchange::None},  // no version
      {"v=0\r\nm=audio\r\n", false, KeyExchange::None},
      {"v=0\r\nm=audio x RTP/AVPF 111\r\n", false, KeyExchange::None},
      {"v=0\r\nbogus\r\n", false, KeyExchange::None},
      {"v=0\r\nm=audio 9 RTP/AVPF 111\r\na=rtpmap:abc opus/48000\r\na=ssrc:x cname:y\r\n", true,
       KeyExchange::None},
  };
  for (const auto& c : cases) {
    std::string error;
    auto s = parseSdp(c.text, &error);
    EXPECT_EQ(c.ok, s.has_value()) << c.text;
    // The mode is compared only after a successful parse; in the refused rows it merely fills the
    // field.
    if (s) {
      EXPECT_EQ(c.mode, s->keyExchange()) << c.text;
    }
  }
}
