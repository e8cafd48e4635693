/*
 * Checks the rewriting of a remote session description held in JSON, and the reading of the media
 * server's address from SDP text. Most rewrite tests pass through a helper that wraps the text in
 * a JSON object and returns just the rewritten "sdp" string. They compare whole strings, so an
 * unwanted change to a neighbouring line or line ending also fails. The last test repeats the main
 * paths with lines of about a megabyte.
 */
#include "common/rtc_remote_sdp_rewrite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t kMegabyte = 1 << 20;
// This must stay in step with everyOpusParameter(): the bitrate 32 is multiplied by 1000, and the
// order is the one in which the parameters are appended.
constexpr const char* kOpusParameters = ";maxaveragebitrate=32000;stereo=1;cbr=1";

RemoteSdpRewriteOptions everyOpusParameter() {
  RemoteSdpRewriteOptions options;
  options.audioBitrate = 32;
  options.audioChannelTransport = 1;
  // Zero is the value that adds cbr=1; with 1 nothing is added.
  options.audioBitrateMode = 0;
  return options;
}

// Changes to other JSON fields are not visible through this helper, so tests that care about them
// call rewriteRemoteSdp directly.
std::string rewrittenSdp(const std::string& sdp, const RemoteSdpRewriteOptions& options) {
  Json::Value jsep;
  jsep["type"] = "answer";
  jsep["sdp"] = sdp;
  return rewriteRemoteSdp(jsep, options)["sdp"].asString();
}

// The opus payload type comes from the first line that begins (in any case) with "a=rtpmap:",
// digits, a blank, "opus", a slash and a digit; anything may follow.
TEST(RemoteSdpRewrite, FindsTheOpusPayloadType) {
  struct Case {
    const char* rtpmap;
    bool found;
  };
  // One digit after the slash is enough, hence 4x passes. Two blanks or a tab before the codec
  // name do not.
  const Case cases[] = {
      {"a=rtpmap:111 opus/48000/2", true},
      {"A=RTPMAP:111 OPUS/48000", true},
      {"a=rtpmap:111 Opus/48000 and more", true},
      {"a=rtpmap:111 opus/4x", true},
      {"a=rtpmap:111 opus", false},
      {"a=rtpmap:111 opus/", false},
      {"a=rtpmap:111 opus/x", false},
      {"a=rtpmap:111  opus/48000", false},
      {"a=rtpmap:111 opusx/48000", false},
      {"a=rtpmap: opus/48000", false},
      {" a=rtpmap:111 opus/48000", false},
      {"a=rtpmap:111\topus/48000", false},
  };
  for (const Case& c : cases) {
    const std::string sdp = std::string("v=0\r\n") + c.rtpmap + "\r\na=fmtp:111 minptime=10\r\n";
    // When no payload type is found, the text must come back unchanged, although its fmtp line
    // would otherwise qualify.
    const std::string expected = c.found
                                     ? std::string("v=0\r\n") + c.rtpmap +
                                           "\r\na=fmtp:111 minptime=10" + kOpusParameters + "\r\n"
                                     : sdp;
    EXPECT_EQ(rewrittenSdp(sdp, everyOpusParameter()), expected) << c.rtpmap;
  }
  // Only the first opus payload type is rewritten.
  EXPECT_EQ(rewrittenSdp("a=rtpmap:111 opus/48000\r\na=rtpmap:109 opus/48000\r\n"
                         "a=fmtp:109 minptime=10\r\na=fmtp:111 minptime=10",
                         everyOpusParameter()),
            std::string("a=rtpmap:111 opus/48000\r\na=rtpmap:109 opus/48000\r\n"
                        "a=fmtp:109 minptime=10\r\na=fmtp:111 minptime=10") +
                kOpusParameters);
}

// An fmtp line is extended when it is, as a whole, "a=fmtp:" and the payload type, a blank, a
// first parameter of word characters, "=" and digits, then no line break but for one final
// carriage return.
TEST(RemoteSdpRewrite, ExtendsOnlyNumericFmtpLinesOfTheOpusPayloadType) {
  struct Case {
    std::string fmtp;
    bool extended;
  };
  // Lines end at "\r\n" together, so a lone "\n" or "\r" stays inside its line; that is why
  // "10\nx" is rejected as a whole instead of having its first half extended. With one trailing
  // "\r" the parameters go after it: "minptime=10\r;maxaveragebitrate=32000...". The payload types
  // 1111 and 11 guard against matching 111 by prefix in either direction.
  const std::vector<Case> cases = {
      {"a=fmtp:111 minptime=10;useinbandfec=1", true},
      {"a=fmtp:111 min_ptime2=10", true},
      {"a=fmtp:111 minptime=10 ", true},
      {"a=fmtp:111 minptime=10\r", true},
      {"a=fmtp:111 minptime=10\rx", false},
      {"a=fmtp:111 minptime=10\nx", false},
      {"a=fmtp:111 minptime=10\r\r", false},
      {"a=fmtp:111 min-ptime=10", false},
      {"a=fmtp:111 minptime=x", false},
      {"a=fmtp:111 =10", false},
      {"a=fmtp:111 useinbandfec;x=1", false},
      {"a=fmtp:1111 minptime=10", false},
      {"a=fmtp:11 minptime=10", false},
      {"A=FMTP:111 minptime=10", false},
      {"a=fmtp:111  minptime=10", false},
  };
  for (const Case& c : cases) {
    // The closing m= line has no line ending, so this also checks that none is added at the end of
    // the text.
    const std::string sdp = "a=rtpmap:111 opus/48000/2\r\n" + c.fmtp + "\r\nm=video 9 X 96";
    const std::string expected = c.extended ? "a=rtpmap:111 opus/48000/2\r\n" + c.fmtp +
                                                  kOpusParameters + "\r\nm=video 9 X 96"
                                            : sdp;
    EXPECT_EQ(rewrittenSdp(sdp, everyOpusParameter()), expected) << c.fmtp;
  }
}

TEST(RemoteSdpRewrite, AppendsTheAskedParametersInOrder) {
  struct Case {
    int32_t bitrate;
    int64_t transport;
    int64_t mode;
    const char* appended;
  };
  // A bitrate of -1, a transport of 0 and a mode of 1 each leave their parameter out. For the
  // wrapped case, 2147484 * 1000 = 2147484000 exceeds the 32-bit maximum of 2147483647, and
  // subtracting 4294967296 gives -2147483296.
  const Case cases[] = {
      {32, 1, 0, ";maxaveragebitrate=32000;stereo=1;cbr=1"},
      {-1, 1, 1, ";stereo=1"},
      {-1, 0, 0, ";cbr=1"},
      {64, 0, 1, ";maxaveragebitrate=64000"},
      // The product is taken in 32 bits.
      {2147484, 0, 1, ";maxaveragebitrate=-2147483296"},
      {-1, 0, 1, ""},
  };
  const std::string sdp = "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n";
  for (const Case& c : cases) {
    RemoteSdpRewriteOptions options;
    options.audioBitrate = c.bitrate;
    options.audioChannelTransport = c.transport;
    options.audioBitrateMode = c.mode;
    EXPECT_EQ(
        rewrittenSdp(sdp, options),
        std::string("a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10") + c.appended + "\r\n")
        << c.appended;
  }
}

TEST(RemoteSdpRewrite, HighProfileRewritesEveryStringValue) {
  RemoteSdpRewriteOptions options;
  options.highProfile = true;
  Json::Value jsep;
  jsep["type"] = "answer";
  // Both occurrences must change, not just the first. 42e01f becomes 640c1f, so the final 1f,
  // which is the level in H.264, is kept.
  jsep["sdp"] = "a=fmtp:96 profile-level-id=42e01f\r\na=fmtp:98 profile-level-id=42e01f";
  // The profile rewrite is not tied to the "sdp" key: any string member holding the pattern
  // changes, while the number below keeps its type and value.
  jsep["note"] = "x profile-level-id=42e01f";
  jsep["number"] = 7;
  const Json::Value result = rewriteRemoteSdp(jsep, options);
  EXPECT_EQ(result["sdp"].asString(),
            "a=fmtp:96 profile-level-id=640c1f\r\na=fmtp:98 profile-level-id=640c1f");
  EXPECT_EQ(result["note"].asString(), "x profile-level-id=640c1f");
  EXPECT_EQ(result["number"].asInt(), 7);
  EXPECT_EQ(result["type"].asString(), "answer");
  // Not an object, or no text under "sdp": returned as it is.
  EXPECT_EQ(rewriteRemoteSdp(Json::Value("text"), everyOpusParameter()), Json::Value("text"));
  // An object whose "sdp" is a number takes the same way out. Comparing the whole value shows that
  // nothing was added or converted to text.
  Json::Value noSdp;
  noSdp["sdp"] = 5;
  EXPECT_EQ(rewriteRemoteSdp(noSdp, everyOpusParameter()), noSdp);
}

// The address is taken from the first line that begins (in any case) with "c=", non-space
// characters, one blank and a non-space character, and splits at blanks into three parts.
TEST(MediaServerAddress, ReadsTheFirstThreePartConnectionLine) {
  struct Case {
    std::string sdp;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"v=0\r\nc=IN IP4 192.0.2.1\r\n", "192.0.2.1"},
      {"C=in ip4 192.0.2.1", "192.0.2.1"},
      {"c=IN IP4 192.0.2.1 x\r\nc=IN IP4 192.0.2.2", "192.0.2.2"},
      {"c=IN IP4 ", ""},
      {"c=IN  IP4", std::nullopt},
      {"c=IN\tIP4 192.0.2.1", std::nullopt},
      {"c= IN IP4", std::nullopt},
      {" c=IN IP4 192.0.2.1", std::nullopt},
      {"c=IN IP4\n192.0.2.1 x", "x"},
      {"a=candidate c=IN IP4 192.0.2.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaServerAddress(c.sdp), c.address) << c.sdp;
}

// A line of a megabyte is read in one pass: no recursion per character.
TEST(RemoteSdpRewrite, MegabyteLinesAreReadAndRewritten) {
  const std::string longTail(kMegabyte, 'x');
  const std::string longDigits(kMegabyte, '7');
  // The first rtpmap line is all digits with no codec, so it has to be scanned to its end and
  // skipped. The last fmtp line has no "=" and must stay as it is.
  const std::string sdp = "a=rtpmap:" + longDigits + "\r\na=rtpmap:111 opus/" + longDigits +
                          "\r\na=fmtp:111 minptime=10;" + longTail + "\r\na=fmtp:111 x" + longTail +
                          "\r\n";
  EXPECT_EQ(rewrittenSdp(sdp, everyOpusParameter()),
            "a=rtpmap:" + longDigits + "\r\na=rtpmap:111 opus/" + longDigits +
                "\r\na=fmtp:111 minptime=10;" + longTail + kOpusParameters + "\r\na=fmtp:111 x" +
                longTail + "\r\n");

  RemoteSdpRewriteOptions highProfile;
  highProfile.highProfile = true;
  std::string profiles;
  while (profiles.size() < kMegabyte) profiles += "profile-level-id=42e01f;";
  // The expected text is built with plain find and replace. Both strings have six characters, so
  // the length holds, and resuming at the same position cannot match again because the text there
  // is now 640c1f.
  std::string expected = profiles;
  for (size_t at = expected.find("42e01f"); at != std::string::npos;
       at = expected.find("42e01f", at)) {
    expected.replace(at, 6, "640c1f");
  }
  EXPECT_EQ(rewrittenSdp("a=fmtp:96 " + profiles, highProfile), "a=fmtp:96 " + expected);

  // The long first line has no blank, so it is rejected and the address comes from the second
  // line.
  EXPECT_EQ(mediaServerAddress("c=" + longTail + "\r\nc=IN IP4 " + longTail), longTail);
  // Here the long line has four parts and no other line follows, so there is no address.
  EXPECT_EQ(mediaServerAddress("c=IN IP4 " + longTail + " " + longTail), std::nullopt);
}

}  // namespace
