/*
 * Checks the SDP model by itself: text is parsed into an SrsSdp, looked up or edited there, and
 * encoded again. The helpers crlf() and withHeader() build small inputs, and roundTrip() parses
 * and encodes in one step, failing the test if either step does. Encoding settles on one fixed
 * form, so the tests compare a first encoding with a second, or with an expected text, rather than
 * with the input. Failures are checked twice, by the returned status and by the message in the
 * captured log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "native/srs_sdp.h"
#include "tests/native/test_files.h"
#include "tests/support/core_log_capture.h"

namespace {

using platform::test::CoreLogCapture;

// Ends each line with CRLF, the last included, so callers pass lines without endings. A line that
// already ends in "\r" comes out as "\r\r\n", which the odd-line cases below use on purpose.
std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Returns whatever was written even if encoding fails, so a caller who cares about failure has to
// pass a status pointer.
std::string encode(const SrsSdp& sdp, int* status = nullptr) {
  std::ostringstream os;
  int ret = sdp.encode(os);
  if (status) *status = ret;
  return os.str();
}

std::string roundTrip(const std::string& text) {
  SrsSdp sdp;
  EXPECT_EQ(kSrsSuccess, sdp.parse(text)) << text;
  // The start value of -1 is no success, so the check passes only on a status that encode() has
  // set.
  int status = -1;
  std::string out = encode(sdp, &status);
  EXPECT_EQ(kSrsSuccess, status) << text;
  return out;
}

const std::vector<std::string> kHeader = {"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0"};

// The header comes first because an "m=" line opens a section and later lines belong to it. Lines
// passed before the first "m=" therefore stay at session level.
std::vector<std::string> withHeader(std::vector<std::string> lines) {
  std::vector<std::string> all = kHeader;
  all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(sdptest::dataPath("corpus")))
    if (e.path().extension() == ".sdp") files.push_back(e.path());
  // Directory iteration has no defined order; sorting makes the tests visit the files in the same
  // order on each machine.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(SdpModel, EncodingIsIdempotentOverCorpus) {
  auto files = corpusFiles();
  // Without this floor a missing or thinned-out corpus would let the loop pass with little or
  // nothing checked.
  ASSERT_GE(files.size(), 20u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string once = roundTrip(sdptest::readFile(path.string()));
    // The comparison is between first and second encoding, not with the file, since the encoder
    // reorders lines and drops some.
    EXPECT_EQ(once, roundTrip(once));
  }
}

// Inputs whose first encoding once did not read back the same.
TEST(SdpModel, EncodingIsIdempotentForOddLines) {
  const std::vector<std::string> cases = {
      crlf(withHeader({"a=x-flag :", "m=audio 9 RTP/AVP 0", "a=odd\t:"})),
      crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=tail\r"})),
      crlf(withHeader({"m=video 9 RTP/AVP 96", "a=ssrc:5 label:gb28181", "a=ssrc:5 cname:7"})),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string once = roundTrip(text);
    EXPECT_EQ(once, roundTrip(once));
  }
}

// One offer is stored with different line endings, trailing blanks, a missing last line break and
// another line order. All of them have to give the same encoding as the plain file.
TEST(SdpModel, LineEndingsAndTrailingBlanksDoNotMatter) {
  std::string base = sdptest::readFile(sdptest::dataPath("corpus/engine_publisher_offer_dtls.sdp"));
  std::string expected = roundTrip(base);
  EXPECT_EQ(expected, roundTrip(sdptest::readFile(sdptest::dataPath("corpus/lf_endings.sdp"))));
  EXPECT_EQ(expected,
            roundTrip(sdptest::readFile(sdptest::dataPath("corpus/trailing_blanks.sdp"))));
  EXPECT_EQ(expected,
            roundTrip(sdptest::readFile(sdptest::dataPath("corpus/no_final_newline.sdp"))));
  EXPECT_EQ(expected,
            roundTrip(sdptest::readFile(sdptest::dataPath("corpus/reordered_lines.sdp"))));
}

TEST(SdpModel, EmptyTextParsesToEmptyDescription) {
  SrsSdp sdp;
  // The model takes empty text as a valid, empty description; refusing it is left to the caller.
  EXPECT_EQ(kSrsSuccess, sdp.parse(""));
  EXPECT_TRUE(sdp.media.empty());
  EXPECT_FALSE(sdp.in_media);
}

// Malformed inputs: each fails with 100 and logs its message.
TEST(SdpModel, MalformedInputsFail) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Attributes that name a payload type depend on the "m=" line before them: "m=audio 9 RTP/AVP 0"
  // declares only 0, so an rtpmap for 8 has nothing to attach to and the whole parse fails.
  // Several cases share the text "fetch failed", so that message alone does not tell which line
  // was at fault.
  const std::vector<Case> cases = {
      {"empty line", "v=0\r\n\r\ns=-\r\n", "invalid sdp line="},
      {"lone LF line", "v=0\n\ns=-\n", "invalid sdp line="},
      {"no equals", "v=0\r\nhello\r\n", "invalid sdp line="},
      {"short line", "v=0\r\nx\r\n", "invalid sdp line="},
      {"missing version", "v=\r\n", "fetch failed"},
      {"short origin", "o=- 1 2 IN IP4\r\n", "fetch failed"},
      {"bad timing", "t=0 x\r\n", "fetch failed"},
      {"bad m port", "m=audio x RTP/AVP 0\r\n", "fetch failed"},
      {"rtpmap for unknown payload",
       crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=rtpmap:8 PCMA/8000"})),
       "can not find payload 8 when pase rtpmap"},
      {"rtpmap without clock", crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=rtpmap:0 PCMU"})),
       "invalid rtpmap line=0 PCMU"},
      {"rtcp-fb wildcard", crlf(withHeader({"m=video 9 RTP/AVPF 96", "a=rtcp-fb:* nack"})),
       "fetch failed"},
      {"rtcp-fb unknown payload", crlf(withHeader({"m=video 9 RTP/AVPF 96", "a=rtcp-fb:97 nack"})),
       "can not find payload 97 when pase rtcp-fb"},
      {"fmtp unknown payload", crlf(withHeader({"m=video 9 RTP/AVPF 96", "a=fmtp:97 apt=96"})),
       "can not find payload 97 when pase fmtp"},
      {"extmap without uri", crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=extmap:1"})),
       "fetch failed"},
      {"extmap id not a number", crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=extmap:x urn:a"})),
       "fetch failed"},
      {"duplicate extmap",
       crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=extmap:1 urn:a", "a=extmap:1 urn:b"})),
       "duplicate ext id: 1"},
      {"ssrc without attribute", crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=ssrc:5"})),
       "fetch with delim failed"},
      {"ssrc msid without track", crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=ssrc:5 msid:only"})),
       "invalid ssrc line=5 msid:only"},
      {"ssrc not a number", crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=ssrc:abc cname:x"})),
       "fetch failed"},
      {"ssrc-group without members", crlf(withHeader({"m=video 9 RTP/AVP 96", "a=ssrc-group:FID"})),
       "fetch failed"},
      {"fingerprint without hash", crlf(withHeader({"a=fingerprint:sha-256"})), "fetch failed"},
      {"crypto without key", crlf(withHeader({"m=audio 9 RTP/SAVPF 0", "a=crypto:1 AES"})),
       "fetch failed"},
      {"group without policy", crlf(withHeader({"a=group:"})), "fetch failed"},
      {"msid without stream", crlf(withHeader({"m=audio 9 RTP/AVP 0", "a=msid:"})), "fetch failed"},
      {"gb line with two words", crlf(withHeader({"m=video 9 RTP/AVP 96", "y=1 2"})),
       "parse gb 1 2 cname"},
      {"gb line not a number", crlf(withHeader({"m=video 9 RTP/AVP 96", "y=abc"})),
       "parse gb abc cname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLogCapture log;
    SrsSdp sdp;
    EXPECT_EQ(kSrsFailure, sdp.parse(c.text));
    EXPECT_TRUE(log.contains(c.message)) << log.all();
  }
}

// Parsing writes into the object as it goes and stops at the first bad line. Here "bad" is the
// third line, so the session name stays "first" and the fourth line is not reached. After a
// failure the object is partly filled, not empty.
TEST(SdpModel, FailingParseKeepsWhatWasReadBefore) {
  SrsSdp sdp;
  EXPECT_EQ(kSrsFailure, sdp.parse("v=0\r\ns=first\r\nbad\r\ns=second\r\n"));
  EXPECT_EQ("0", sdp.version);
  EXPECT_EQ("first", sdp.session_name);
}

// The format of this section is a word and not a payload number, so it has to pass through
// unchanged and must not be given an rtpmap line.
TEST(SdpModel, DataChannelSectionKeepsItsFormatAndWritesNoRtpmap) {
  std::string out =
      roundTrip(crlf(withHeader({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel"})));
  EXPECT_NE(std::string::npos, out.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_EQ(std::string::npos, out.find("a=rtpmap"));
}

TEST(SdpModel, EncoderOrderAndWhatItKeepsOrDrops) {
  // The lines are deliberately out of the encoder's order, with the "c=" line after the attributes
  // and extmap 3 before 1. Mixed in are things the model does not keep: a session-level "c=",
  // "a=rtcp:", the extmap direction and trailing words, and the text after the blank in the fmtp
  // line.
  std::string text = crlf(withHeader({
      "c=IN IP4 203.0.113.9",
      "a=sctp-port:5000",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0",
      "a=rtpmap:111 opus/48000/2",
      "a=fmtp:111 minptime=10;useinbandfec=1 extra",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=extmap:3/recvonly urn:three",
      "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level vad=on",
      "a=rtcp-xr",
      "a=rtcp-mux",
      "a=sendrecv",
      "a=mid:0",
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:Zm9vYmFyYmF6|2^31",
      "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:bGFzdGtleQ",
      "a=candidate:1 1 udp 1 192.0.2.1 1 typ host",
      "a=candidate:2 1 udp 2 192.0.2.2 2 typ host",
      "a=max-message-size:262144",
      "c=IN IP4 198.51.100.1",
      "a=msid:s t",
      "a=ssrc:7 cname:c",
      "a=ssrc:8 x-other:1",
  }));
  // Extmaps come out sorted by id, and the second crypto line replaces the first, with its tag
  // written as 0. Attributes without a field of their own, such as rtcp-xr, are kept and follow
  // the candidates. Payload type 0 had no rtpmap and gets none. SSRC 8 had only an attribute that
  // is not kept, yet it still gets an entry with an empty cname, and both SSRCs take their stream
  // and track from the section's "a=msid:s t".
  std::string expected = crlf({
      "v=0",
      "o=- 1 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=sctp-port:5000",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0",
      "c=IN IP4 198.51.100.1",
      "a=crypto:0 AES_CM_128_HMAC_SHA1_32 inline:bGFzdGtleQ",
      "a=candidate:1 1 udp 1 192.0.2.1 1 typ host",
      "a=candidate:2 1 udp 2 192.0.2.2 2 typ host",
      "a=rtcp-xr",
      "a=max-message-size:262144",
      "a=mid:0",
      "a=msid:s t",
      "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
      "a=extmap:3 urn:three",
      "a=sendrecv",
      "a=rtcp-mux",
      "a=rtpmap:111 opus/48000/2",
      "a=fmtp:111 minptime=10;useinbandfec=1",
      "a=ssrc:7 cname:c",
      "a=ssrc:7 msid:s t",
      "a=ssrc:7 mslabel:s",
      "a=ssrc:7 label:t",
      "a=ssrc:8 cname:",
      "a=ssrc:8 msid:s t",
      "a=ssrc:8 mslabel:s",
      "a=ssrc:8 label:t",
  });
  EXPECT_EQ(expected, roundTrip(text));
}

// The lines of each section that start with `prefix`, in order; one list per "m=" line.
std::vector<std::vector<std::string>> linesPerSection(const std::string& text,
                                                      const std::string& prefix) {
  std::vector<std::vector<std::string>> sections;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline() splits at "\n" and leaves the "\r" of a CRLF ending on the line, which would spoil
    // comparisons with whole lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) sections.emplace_back();
    // Lines before the first "m=" are skipped because there is no section to put them in. rfind()
    // with position 0 can match only at the start, so it serves as a prefix test.
    if (!sections.empty() && line.rfind(prefix, 0) == 0) sections.back().push_back(line);
  }
  return sections;
}

// A browser's fully gathered offer: host, server-reflexive and relay candidates over UDP and
// TCP in every section. Dropping any of them loses a path the peer may need to connect.
TEST(SdpModel, GatheredBrowserOfferKeepsEveryCandidateInOrder) {
  std::string text = sdptest::readFile(sdptest::dataPath("corpus/browser_offer_gathered.sdp"));
  std::string out = roundTrip(text);
  auto before = linesPerSection(text, "a=candidate:");
  // Three sections of seven candidates each are asserted first, so the comparison below covers 21
  // lines and cannot succeed on empty lists.
  ASSERT_EQ(3u, before.size());
  for (const auto& section : before) ASSERT_EQ(7u, section.size());
  EXPECT_EQ(before, linesPerSection(out, "a=candidate:"));

  // The end-of-candidates mark still follows the last candidate of each section.
  auto candidatesAndEnd = linesPerSection(out, "a=");
  for (const auto& section : candidatesAndEnd) {
    auto end = std::find(section.begin(), section.end(), "a=end-of-candidates");
    ASSERT_NE(section.end(), end);
    auto lastCandidate = std::find_if(section.rbegin(), section.rend(), [](const std::string& l) {
      return l.rfind("a=candidate:", 0) == 0;
    });
    // Both sides are indexes counted from the front. For a candidate at index 9, rend() minus its
    // reverse iterator is 10, and less 1 gives 9; the end mark must then stand at index 10, which
    // less 1 is 9 too.
    EXPECT_EQ(end - section.begin() - 1, section.rend() - lastCandidate - 1);
  }
}

// Attributes stored in a field of their own: each reads back as itself and as no other.
TEST(SdpModel, EachPlainAttributeKeepsItsOwnField) {
  const std::vector<std::string> lines = {
      "a=ice-ufrag:u1",
      "a=ice-pwd:p1",
      "a=ice-options:trickle",
      "a=setup:actpass",
      "a=candidate:1 1 udp 1 192.0.2.1 1 typ host",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=recvonly",
      "a=sendonly",
      "a=sendrecv",
      "a=inactive",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // Each line is parsed alone in its section, so another attribute in the output could only have
    // been added by the model. This also shows that no direction such as "a=sendrecv" is filled in
    // when the input has none.
    std::string out = roundTrip(crlf(withHeader({"m=audio 9 RTP/AVP 0", line})));
    for (const auto& other : lines)
      EXPECT_EQ(other == line, out.find(other + "\r\n") != std::string::npos) << other;
  }
}

// The stored key is everything after "inline:", lifetime and MKI parts included, and the encoder
// puts the prefix back. The tag is not kept: 1 goes in and 0 comes out.
TEST(SdpModel, CryptoKeepsSuffixesAndTagBecomesZero) {
  SrsSdp sdp;
  ASSERT_EQ(
      kSrsSuccess,
      sdp.parse(crlf(withHeader(
          {"m=audio 9 RTP/SAVPF 0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S2V5|2^20|1:32"}))));
  EXPECT_EQ("AES_CM_128_HMAC_SHA1_80", sdp.media[0].session_info.crypto_suite);
  EXPECT_EQ("S2V5|2^20|1:32", sdp.media[0].session_info.crypto_key);
  EXPECT_NE(std::string::npos,
            encode(sdp).find("a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:S2V5|2^20|1:32\r\n"));
}

// An SSRC given in the GB form is written back as a "y=" line with its leading zero, and no
// "a=ssrc:" lines appear beside it.
TEST(SdpModel, GbSsrcLineRoundTrips) {
  std::string out = roundTrip(sdptest::readFile(sdptest::dataPath("corpus/gb28181.sdp")));
  EXPECT_NE(std::string::npos, out.find("y=0100000001\r\n"));
  EXPECT_EQ(std::string::npos, out.find("a=ssrc:"));
}

// Payloads keep the order of the "m=" line, not that of the rtpmap lines, so 97 comes before 96 in
// the h264 result. The lookup for "h264" finds both spellings, while "opus" does not find "Opus".
// An unknown number gives a null pointer, which callers have to test for.
TEST(SdpModel, LookupsByNumberAndCodec) {
  SrsSdp sdp;
  ASSERT_EQ(kSrsSuccess,
            sdp.parse(crlf(withHeader({"m=video 9 RTP/AVPF 97 96 98 99", "a=rtpmap:96 H264/90000",
                                       "a=rtpmap:97 h264/90000", "a=rtpmap:98 Opus/48000",
                                       "a=rtpmap:99 opus/48000"}))));
  SrsMediaDesc& m = sdp.media[0];
  ASSERT_NE(nullptr, m.payload_by_number(96));
  EXPECT_EQ("96", m.payload_by_number(96)->payload_type);
  EXPECT_EQ(nullptr, m.payload_by_number(100));
  auto h264 = m.payloads_by_codec("h264");
  ASSERT_EQ(2u, h264.size());
  EXPECT_EQ("97", h264[0].payload_type);
  EXPECT_EQ("96", h264[1].payload_type);
  auto opus = m.payloads_by_codec("opus");
  ASSERT_EQ(1u, opus.size());
  EXPECT_EQ("99", opus[0].payload_type);
}

TEST(SdpModel, SsrcHelpers) {
  SrsMediaDesc m("video");
  // ssrc_info_for() returns the entry for an SSRC and creates it if there is none. After the calls
  // for 5 and 6 there are two entries, and asking for 5 again finds the first with its cname
  // intact.
  m.ssrc_info_for(5).cname = "a";
  m.ssrc_info_for(6);
  EXPECT_EQ(2u, m.ssrc_infos.size());
  EXPECT_EQ("a", m.ssrc_info_for(5).cname);
  m.assign_ssrc_pair(10, 11);
  EXPECT_EQ(10u, m.ssrc_infos[0].ssrc);
  EXPECT_EQ(11u, m.ssrc_infos[1].ssrc);
  // A pair gives the two entries different numbers, whereas a single number is written to both.
  m.assign_ssrc(12);
  EXPECT_EQ(12u, m.ssrc_infos[0].ssrc);
  EXPECT_EQ(12u, m.ssrc_infos[1].ssrc);
  m.ssrc_groups = {{"FEC-FR", {1, 2}}, {"FID", {3, 4}}, {"FEC-FR", {5}}};
  // Only the first FEC-FR group takes the new numbers; the FID group and the later FEC-FR group
  // with one member stay as they were.
  m.update_flexfec_ssrc(20, 21);
  EXPECT_EQ((std::vector<uint32_t>{20, 21}), m.ssrc_groups[0].ssrcs);
  EXPECT_EQ((std::vector<uint32_t>{3, 4}), m.ssrc_groups[1].ssrcs);
  EXPECT_EQ((std::vector<uint32_t>{5}), m.ssrc_groups[2].ssrcs);
}

TEST(SdpModel, EncodeFailures) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*edit)(SrsMediaDesc&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"ssrc 0", [](SrsMediaDesc& m) { m.ssrc_info_for(0); }, "invalid ssrc"},
      {"empty semantics",
       [](SrsMediaDesc& m) {
         m.ssrc_groups.push_back({"", {1}});
       },
       "invalid semantics"},
      {"empty group",
       [](SrsMediaDesc& m) {
         m.ssrc_groups.push_back({"FID", {}});
       },
       "invalid ssrcs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLogCapture log;
    SrsSdp sdp;
    ASSERT_EQ(kSrsSuccess, sdp.parse(crlf(withHeader({"m=audio 9 RTP/AVP 0"}))));
    // The fault is put straight into the parsed model, so the failure comes from the encoder and
    // not from the parser.
    c.edit(sdp.media[0]);
    int status = 0;
    encode(sdp, &status);
    EXPECT_EQ(kSrsFailure, status);
    EXPECT_TRUE(log.contains(c.message));
    // Each level of the encoder adds its own message, so the log leads from the cause through the
    // SSRC step to the media section.
    EXPECT_TRUE(log.contains("encode ssrc failed"));
    EXPECT_TRUE(log.contains("encode media description failed"));
  }
}

TEST(SdpModel, UpdateIpPort) {
  SrsSdp sdp;
  ASSERT_EQ(kSrsSuccess, sdp.parse(crlf(withHeader({
                             "m=audio 9 RTP/AVP 0",
                             "c=IN IP4 0.0.0.0",
                             "a=candidate:1 1 udp 2013266431 127.0.0.1 8610 typ host",
                             "a=candidate:2 1 tcp 1518280447 127.0.0.1 8611 typ host",
                             "m=video 9 RTP/AVP 96",
                             "c=IN IP4 0.0.0.0",
                             "a=candidate:1 1 udp 5 127.0.0.1 8610 typ host generation 0",
                             "a=candidate:2 1 udp 6 127.0.0.1 8612 typ host",
                             "m=application 9 SCTP webrtc-datachannel",
                             "c=IN IP4 0.0.0.0",
                         }))));
  // The call returns 0 even though one candidate in the second section is left alone, so this
  // result does not tell that every candidate was changed.
  EXPECT_EQ(0, sdp.update_ip_port("198.51.100.4", 40000));
  // Every candidate of eight words takes the new address; any other is left as it is.
  EXPECT_EQ((std::vector<std::string>{"1 1 udp 2013266431 198.51.100.4 40000 typ host",
                                      "2 1 tcp 1518280447 198.51.100.4 40000 typ host"}),
            sdp.media[0].session_info.candidates);
  EXPECT_EQ((std::vector<std::string>{"1 1 udp 5 127.0.0.1 8610 typ host generation 0",
                                      "2 1 udp 6 198.51.100.4 40000 typ host"}),
            sdp.media[1].session_info.candidates);
  EXPECT_EQ(0, sdp.media[0].session_info.update_ip_port("198.51.100.4", 40000));
  // Asked directly, the second section reports -1 because its first candidate has ten words; the 0
  // from the call on the whole description hid this.
  EXPECT_EQ(-1, sdp.media[1].session_info.update_ip_port("198.51.100.4", 40000));
  for (const auto& m : sdp.media) EXPECT_EQ("c=IN IP4 198.51.100.4", m.connection);
  EXPECT_EQ("198.51.100.4", sdp.origin_address);
  // The port on the "m=" line is not touched; the new port goes into the candidates only.
  EXPECT_EQ(9, sdp.media[0].port);

  // A "c=" line that is not three words stops the update: later sections and the origin stay.
  SrsSdp broken;
  ASSERT_EQ(
      kSrsSuccess,
      broken.parse(crlf(withHeader({"m=audio 9 RTP/AVP 0", "c=IN IP4", "m=video 9 RTP/AVP 96"}))));
  CoreLogCapture log;
  EXPECT_EQ(-1, broken.update_ip_port("198.51.100.4", 1));
  EXPECT_EQ("127.0.0.1", broken.origin_address);
  // The second section came without a "c=" line, so this is the value a section holds by default.
  EXPECT_EQ("c=IN IP4 0.0.0.0", broken.media[1].connection);
  EXPECT_TRUE(log.contains("update_ip_port, vec empty", 4));
}

TEST(SdpModel, ReadH264Fmtp) {
  auto p = read_h264_fmtp("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ("42e01f", p.profile_level_id);
  EXPECT_EQ("1", p.packetization_mode);
  EXPECT_EQ("1", p.level_asymmetry_allow);
  // A value containing a second "=" and a key without any are both passed over, leaving their
  // fields empty, and the unrelated apt entry does no harm. Callers see an empty string, not an
  // error.
  auto q = read_h264_fmtp("profile-level-id=a=b;apt=96;packetization-mode");
  EXPECT_EQ("", q.profile_level_id);
  EXPECT_EQ("", q.packetization_mode);
}

}  // namespace
