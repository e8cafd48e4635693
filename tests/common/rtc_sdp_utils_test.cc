/*
 * Feeds session descriptions to RTCSDPUtils as text and compares the text, the headers or the map
 * of sections that come back. Input and expectation are built from the same line lists through
 * joined and sdp, so they differ just in the order or content under test. The constructor splits
 * the text into state that merging and reducing then read and update, so in those tests a later
 * call depends on the earlier ones. Codec preference is a static operation on a text or a
 * description and needs no instance.
 */
#include "common/rtc_sdp_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/webrtc/rtc_session_description.h"
#include "tests/support/log_capture.h"

namespace {

using Lines = std::vector<std::string>;

// The last line gets a CRLF too, so a split at CRLF yields one empty piece at the end. That piece
// shows up as the "" header in the case without a bundle line below.
std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The lines before the bundle line. headers() is expected to return exactly these, without the
// bundle line itself.
const Lines kHeaders = {"v=0", "o=- 1 2 IN IP4 0.0.0.0", "s=-", "t=0 0"};
const Lines kAudio0 = {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:0"};
// Here the mid comes last, after the rtpmap line, while kAudio0 has it directly after the media
// line. The split must therefore hold on to lines it reads before it knows which mid they belong
// to.
const Lines kVideo1 = {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 H264/90000", "a=mid:1"};
const Lines kData2 = {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:2",
                      "a=sctp-port:5000"};

// Headers, the bundle line, then the sections in the given order.
std::string sdp(const Lines& headers, const std::string& bundle,
                const std::vector<Lines>& sections) {
  // The bundle line is passed in whole and not derived from the sections, so a test can give a
  // group that is empty or in another order than the sections.
  Lines lines = headers;
  lines.push_back(bundle);
  for (const Lines& section : sections) lines.insert(lines.end(), section.begin(), section.end());
  return joined(lines);
}

TEST(RTCSDPUtilsSplit, SplitsHeadersAndSectionsAndWritesThemBack) {
  // The input is spelled out here, with its CRLFs and an extra session line, so the split is
  // tested without help from joined. Only the expected text goes through the helper.
  const std::string text =
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "a=msid-semantic: WMS\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=mid:1\r\n";
  RTCSDPUtils utils(text);
  EXPECT_EQ(utils.headers(), kHeaders);
  // A wrong number of sections ends the test here, before at() is asked for the two mids; at()
  // throws std::out_of_range for a missing key.
  ASSERT_EQ(utils.streams().size(), 2u);
  EXPECT_EQ(utils.streams().at("0"), kAudio0);
  EXPECT_EQ(utils.streams().at("1"), kVideo1);
  // Session lines between the bundle line and the first media line are not kept.
  EXPECT_EQ(utils.sdpString(), sdp(kHeaders, "a=group:BUNDLE 0 1", {kAudio0, kVideo1}));
}

// The line rules are substring tests, in a fixed order of precedence.
TEST(RTCSDPUtilsSplit, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    Lines headers;
    // Keyed by mid, with the media line and the mid line included in the value. A map comparison
    // ignores the order in which the sections stood in the text.
    std::map<std::string, Lines> streams;
  };
  // Some results need a second look. The empty line in the first case vanishes from its section.
  // Without a bundle line, "v=0", "a=rtcp-mux" and the empty piece after the last CRLF become
  // headers, but the media and mid lines do not. "a=x-m=y" contains "m=", so it closes section 0
  // and becomes the first line of section 1. With bare line feeds the whole text is one line
  // holding all the markers at once, and it yields neither a header nor a section.
  const std::vector<Case> cases = {
      {"lines after the mid line stay in the registered section",
       joined({"v=0", "a=group:BUNDLE 0", "m=audio 9 X 111", "a=mid:0", "a=rtpmap:111 opus/48000/2",
               "", "a=rtcp-mux"}),
       {"v=0"},
       {{"0", {"m=audio 9 X 111", "a=mid:0", "a=rtpmap:111 opus/48000/2", "a=rtcp-mux"}}}},
      {"a section without mid is dropped, the others survive",
       joined({"v=0", "a=group:BUNDLE 0", "m=audio 9 X 111", "a=rtcp-mux", "m=video 9 X 96",
               "a=mid:0"}),
       {"v=0"},
       {{"0", {"m=video 9 X 96", "a=mid:0"}}}},
      {"a mid line before any media line is ignored",
       joined({"v=0", "a=mid:7", "a=group:BUNDLE 0", "m=audio 9 X 111", "a=mid:0"}),
       {"v=0"},
       {{"0", {"m=audio 9 X 111", "a=mid:0"}}}},
      {"a later section with the same mid replaces the earlier one",
       joined(
           {"v=0", "a=group:BUNDLE 0", "m=audio 9 X 111", "a=mid:0", "m=video 9 X 96", "a=mid:0"}),
       {"v=0"},
       {{"0", {"m=video 9 X 96", "a=mid:0"}}}},
      {"without a bundle line every non-media line is also a header, empty ones included",
       joined({"v=0", "m=audio 9 X 111", "a=mid:0", "a=rtcp-mux"}),
       {"v=0", "a=rtcp-mux", ""},
       {{"0", {"m=audio 9 X 111", "a=mid:0", "a=rtcp-mux"}}}},
      {"substring, not prefix: a bundle group inside a line",
       joined({"v=0", "x a=group:BUNDLE 0", "m=audio 9 X 111", "a=mid:0"}),
       {"v=0"},
       {{"0", {"m=audio 9 X 111", "a=mid:0"}}}},
      {"substring, not prefix: a media marker inside a line starts a section",
       joined({"v=0", "a=group:BUNDLE 0", "m=audio 9 X 111", "a=mid:0", "a=x-m=y", "a=mid:1"}),
       {"v=0"},
       {{"0", {"m=audio 9 X 111", "a=mid:0"}}, {"1", {"a=x-m=y", "a=mid:1"}}}},
      {"bare line feeds make one single line",
       "v=0\na=group:BUNDLE 0\nm=audio 9 X 111\na=mid:0\n",
       {},
       {}},
  };
  for (const Case& c : cases) {
    RTCSDPUtils utils(c.text);
    EXPECT_EQ(utils.headers(), c.headers) << c.name;
    EXPECT_EQ(utils.streams(), c.streams) << c.name;
  }
}

TEST(RTCSDPUtilsWrite, OrdersMidsByNumericValue) {
  const Lines s10 = {"m=audio 9 X 111", "a=mid:10"};
  const Lines s2 = {"m=video 9 X 96", "a=mid:2"};
  const Lines s1 = {"m=video 9 X 97", "a=mid:1"};
  // Both the group and the sections come in as 10, 2, 1. Sorting the mids as text would give 1,
  // 10, 2; the expected order 1, 2, 10 needs a comparison by number, and the sections must move
  // along with their mids.
  RTCSDPUtils utils(sdp(kHeaders, "a=group:BUNDLE 10 2 1", {s10, s2, s1}));
  EXPECT_EQ(utils.sdpString(), sdp(kHeaders, "a=group:BUNDLE 1 2 10", {s1, s2, s10}));
}

// Mids of equal numeric value (non-numeric ones are all 0) are all written, in a fixed order.
TEST(RTCSDPUtilsWrite, KeepsEveryMidOfEqualNumericValue) {
  const Lines audio = {"m=audio 9 X 111", "a=mid:audio"};
  const Lines video = {"m=video 9 X 96", "a=mid:video"};
  const Lines zero = {"m=video 9 X 97", "a=mid:0"};
  const Lines one = {"m=video 9 X 98", "a=mid:1"};
  // The values are 0, 0, 0 and 1. The tie among the first three is settled by their text, "0"
  // before "audio" before "video", and 1 follows. A comparison by value alone would treat the
  // three as one key in an ordered container and lose two sections.
  const std::string expected =
      sdp(kHeaders, "a=group:BUNDLE 0 audio video 1", {zero, audio, video, one});
  // The same four sections are given in two different orders and must produce one text, so the
  // order of input has no influence. The group line names no mid here, which shows that the
  // written group is made from the sections found.
  EXPECT_EQ(RTCSDPUtils(sdp(kHeaders, "a=group:BUNDLE", {video, one, audio, zero})).sdpString(),
            expected);
  EXPECT_EQ(RTCSDPUtils(sdp(kHeaders, "a=group:BUNDLE", {one, zero, audio, video})).sdpString(),
            expected);
}

TEST(RTCSDPUtilsWrite, HugeNumericMidDoesNotOverflow) {
  // This mid has more digits than a 64-bit integer can hold. It must still sort after 0, which a
  // wrap to a negative value would break, and it must be written back digit for digit.
  const Lines huge = {"m=video 9 X 96", "a=mid:99999999999999999999999"};
  RTCSDPUtils utils(sdp(kHeaders, "a=group:BUNDLE", {huge, kAudio0}));
  EXPECT_EQ(utils.sdpString(),
            sdp(kHeaders, "a=group:BUNDLE 0 99999999999999999999999", {kAudio0, huge}));
}

TEST(RTCSDPUtilsMerge, AddsAndReplacesSectionsByMid) {
  RTCSDPUtils utils(sdp(kHeaders, "a=group:BUNDLE 0 1", {kAudio0, kVideo1}));

  // The origin line differs from the one in kHeaders, so the expectations below show whose headers
  // survive a merge: those already held, not those of the partial text.
  const Lines otherHeaders = {"v=0", "o=- 9 9 IN IP4 127.0.0.1", "s=-", "t=0 0"};
  // Mid 2 is not held yet, so its section is added and the group grows from 0 1 to 0 1 2, although
  // the partial's own group names just 2.
  EXPECT_EQ(utils.createNewSDPWithPartialSDP(sdp(otherHeaders, "a=group:BUNDLE 2", {kData2})),
            sdp(kHeaders, "a=group:BUNDLE 0 1 2", {kAudio0, kVideo1, kData2}));

  // Another payload type and one line more than kVideo1. The section for mid 1 is replaced as a
  // whole; a line-by-line merge would leave the old rtpmap line for 96 behind.
  const Lines video1b = {"m=video 9 UDP/TLS/RTP/SAVPF 97", "a=rtpmap:97 H264/90000", "a=mid:1",
                         "a=inactive"};
  EXPECT_EQ(utils.createNewSDPWithPartialSDP(sdp(otherHeaders, "a=group:BUNDLE 1", {video1b})),
            sdp(kHeaders, "a=group:BUNDLE 0 1 2", {kAudio0, video1b, kData2}));
  // The merged state is kept.
  EXPECT_EQ(utils.sdpString(), sdp(kHeaders, "a=group:BUNDLE 0 1 2", {kAudio0, video1b, kData2}));
  EXPECT_EQ(utils.headers(), kHeaders);
}

TEST(RTCSDPUtilsMerge, EmptyPartialRemovesNothing) {
  RTCSDPUtils utils(sdp(kHeaders, "a=group:BUNDLE 0 1", {kAudio0, kVideo1}));
  // The partial has headers and an empty group but no section. A mid that is absent from a partial
  // means unchanged, not removed, so both sections come back.
  EXPECT_EQ(utils.createNewSDPWithPartialSDP(sdp(kHeaders, "a=group:BUNDLE", {})),
            sdp(kHeaders, "a=group:BUNDLE 0 1", {kAudio0, kVideo1}));
}

// The merged offer is applied to the media engine, so it is written as a standard peer needs
// it: rejected sections stay out of the bundle group (a bundle-only one stays in), and the
// session lines after the bundle line are those of the last complete offer.
TEST(RTCSDPUtilsMerge, BundlesOnlyAcceptedSectionsAndKeepsTheSessionLines) {
  // These stand between the bundle line and the first media line. sdp() has no place for them,
  // which is why the complete, partial and expected texts are put together by hand in this test.
  const Lines sessionLines = {"a=extmap-allow-mixed", "a=msid-semantic: WMS janus"};
  Lines complete = kHeaders;
  complete.push_back("a=group:BUNDLE 0 1 2");
  complete.insert(complete.end(), sessionLines.begin(), sessionLines.end());
  for (const Lines* section : {&kAudio0, &kVideo1, &kData2}) {
    complete.insert(complete.end(), section->begin(), section->end());
  }
  RTCSDPUtils utils(joined(complete));

  // Port 0 without a bundle-only line marks mid 1 as rejected. Its section still replaces the held
  // one and is written out, but the mid leaves the group.
  const Lines rejected1 = {"m=video 0 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 192.0.2.1", "a=mid:1",
                           "a=inactive"};
  // The port is 0 here as well, yet the a=bundle-only line keeps mid 3 in the group.
  const Lines bundleOnly3 = {"m=video 0 UDP/TLS/RTP/SAVPF 96", "a=bundle-only", "a=mid:3"};
  // No a=inactive line this time, so port 0 alone must be enough to keep mid 4 out of the group.
  const Lines rejectedByPort4 = {"m=audio 0 UDP/TLS/RTP/SAVPF 111", "a=mid:4"};
  // Carries a msid-semantic line of its own, "WMS other". It must not reach the result, because a
  // partial does not replace the session lines of the complete offer.
  Lines partial = {"v=0",   "o=- 9 9 IN IP4 127.0.0.1", "s=-",
                   "t=0 0", "a=group:BUNDLE 3",         "a=msid-semantic: WMS other"};
  for (const Lines* section : {&rejected1, &bundleOnly3, &rejectedByPort4}) {
    partial.insert(partial.end(), section->begin(), section->end());
  }
  Lines expected = kHeaders;
  // Of the mids 0 to 4, the rejected 1 and 4 are missing from the group, while all five sections
  // follow below in mid order. Leaving a section out would shift the position of the media lines
  // after it.
  expected.push_back("a=group:BUNDLE 0 2 3");
  expected.insert(expected.end(), sessionLines.begin(), sessionLines.end());
  for (const Lines* section : {&kAudio0, &rejected1, &kData2, &bundleOnly3, &rejectedByPort4}) {
    expected.insert(expected.end(), section->begin(), section->end());
  }
  EXPECT_EQ(utils.createNewSDPWithPartialSDP(joined(partial)), joined(expected));

  // Accepting the section again brings it back into the group.
  EXPECT_EQ(utils.createNewSDPWithPartialSDP(sdp(kHeaders, "a=group:BUNDLE 1", {kVideo1})),
            sdp(kHeaders, "a=group:BUNDLE 0 1 2 3", {}) + joined(sessionLines) + joined(kAudio0) +
                joined(kVideo1) + joined(kData2) + joined(bundleOnly3) + joined(rejectedByPort4));
  // The split itself and the text it writes stay as they were.
  EXPECT_EQ(utils.headers(), kHeaders);
  // sdpString names all five held mids in the group, the rejected 4 included, and writes no
  // session lines. The filter on the group and the kept session lines belong to the merge result
  // above.
  EXPECT_EQ(utils.sdpString(), sdp(kHeaders, "a=group:BUNDLE 0 1 2 3 4",
                                   {kAudio0, kVideo1, kData2, bundleOnly3, rejectedByPort4}));
}

TEST(RTCSDPUtilsReduce, KeepsOnlyNewAndChangedSections) {
  const std::string first = sdp(kHeaders, "a=group:BUNDLE 0 1", {kAudio0, kVideo1});
  RTCSDPUtils utils(first);
  // Reducing the text that is already held finds no difference. The result still has the headers
  // and a bundle line, just without mids and sections.
  EXPECT_EQ(utils.getPartialSDPWithTotalSDP(first), sdp(kHeaders, "a=group:BUNDLE", {}));

  Lines video1b = kVideo1;
  // Index 1 is the rtpmap line. The section keeps its number of lines and differs in a single
  // digit, so comparing lengths would not notice the change.
  video1b[1] = "a=rtpmap:96 H264/90001";
  const std::string second = sdp(kHeaders, "a=group:BUNDLE 0 1", {kAudio0, video1b});
  // Mid 0 is unchanged and left out of both the group and the sections. The call also replaces the
  // held state, so the next reduction is measured against this second text and not against the
  // first.
  EXPECT_EQ(utils.getPartialSDPWithTotalSDP(second), sdp(kHeaders, "a=group:BUNDLE 1", {video1b}));
  // The held state now is the second complete text.
  EXPECT_EQ(utils.sdpString(), second);

  // A longer section, a new section; a vanished mid is not mentioned.
  Lines video1c = video1b;
  video1c.push_back("a=sendonly");
  // The origin line counts up from 2 to 3. When reducing, the new headers are taken over and
  // written, the opposite of merging, where the held headers stay.
  const Lines newHeaders = {"v=0", "o=- 1 3 IN IP4 0.0.0.0", "s=-", "t=0 0"};
  // Mid 1 grew by a line, mid 2 is new and mid 0 is gone. The sections are given as 2, 1 and come
  // back as 1, 2. The result does not tell the receiver that mid 0 vanished, but the held state
  // drops it.
  EXPECT_EQ(
      utils.getPartialSDPWithTotalSDP(sdp(newHeaders, "a=group:BUNDLE 1 2", {kData2, video1c})),
      sdp(newHeaders, "a=group:BUNDLE 1 2", {video1c, kData2}));
  EXPECT_EQ(utils.streams().count("0"), 0u);
  EXPECT_EQ(utils.headers(), newHeaders);
}

TEST(RTCSDPUtilsPreferCodec, ReordersTheVideoMediaLine) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string codec;
    std::string expected;  // empty: unchanged
  };
  const std::string video =
      joined({"v=0", "m=audio 9 X 111", "a=rtpmap:111 opus/48000/2",
              "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99", "a=rtpmap:96 VP8/90000",
              "a=rtpmap:97 rtx/90000", "a=rtpmap:98 H264/90000", "a=rtpmap:99 H264/90000"});
  // The two H264 payload types, 98 and 99, move to the front and keep their order; 96 and 97
  // follow in theirs. Nothing but the video media line changes, so the rtpmap lines stay where
  // they were.
  const std::string preferredH264 =
      joined({"v=0", "m=audio 9 X 111", "a=rtpmap:111 opus/48000/2",
              "m=video 9 UDP/TLS/RTP/SAVPF 98 99 96 97", "a=rtpmap:96 VP8/90000",
              "a=rtpmap:97 rtx/90000", "a=rtpmap:98 H264/90000", "a=rtpmap:99 H264/90000"});
  // In the case with two video sections, the first has rtpmap lines for 101, 98 and 101 again.
  // That gives 101 98 in front, then the remaining 96 100. Payload type 100 is not moved, since
  // its rtpmap line stands before any media line. The megabyte cases call for matching whose stack
  // use does not grow with the length of a line. "H.64" and "H264(" must not act as patterns: the
  // first would match H264, the second is not even a valid regular expression.
  const std::vector<Case> cases = {
      {"H264 first", video, "H264", preferredH264},
      {"codec without rtpmap", video, "H265", ""},
      {"no video line", joined({"v=0", "m=audio 9 X 111", "a=rtpmap:111 opus/48000/2"}), "opus",
       ""},
      {"media line of three parts",
       joined({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF", "a=rtpmap:98 H264/90000"}), "H264", ""},
      {"each video section by its own rtpmap lines, in line order, each once",
       joined({"v=0", "a=rtpmap:100 H264/90000", "m=video 9 P 96 98 100 101",
               "a=rtpmap:101 H264/90000", "a=rtpmap:98 H264/90000", "a=rtpmap:101 H264/90000",
               "m=video 9 P 96 98", "a=rtpmap:98 H264/90000"}),
       "H264",
       joined({"v=0", "a=rtpmap:100 H264/90000", "m=video 9 P 101 98 96 100",
               "a=rtpmap:101 H264/90000", "a=rtpmap:98 H264/90000", "a=rtpmap:101 H264/90000",
               "m=video 9 P 98 96", "a=rtpmap:98 H264/90000"})},
      {"codec names compare without case", joined({"m=video 9 P 96 98", "a=rtpmap:98 h264/90000"}),
       "H264", joined({"m=video 9 P 98 96", "a=rtpmap:98 h264/90000"})},
      {"a payload type that the media line does not list is not inserted",
       joined({"m=video 9 P 96", "a=rtpmap:96 VP8/90000", "a=rtpmap:98 H264/90000"}), "H264", ""},
      {"an audio section's mapping is not taken for the video section",
       joined({"m=audio 9 P 98", "a=rtpmap:98 H264/90000", "m=video 9 P 96 98"}), "H264", ""},
      {"a malformed video line is left, the others are reordered",
       joined({"m=video 9 P", "a=rtpmap:98 H264/90000", "m=video 9 P 96 98",
               "a=rtpmap:98 H264/90000"}),
       "H264",
       joined({"m=video 9 P", "a=rtpmap:98 H264/90000", "m=video 9 P 98 96",
               "a=rtpmap:98 H264/90000"})},
      {"a megabyte clock rate",
       "m=video 9 P 96 98\r\na=rtpmap:98 H264/" + std::string(1 << 20, '9'), "H264",
       "m=video 9 P 98 96\r\na=rtpmap:98 H264/" + std::string(1 << 20, '9')},
      {"a megabyte media line",
       "m=video 9 P 96" + std::string(1 << 20, '6') + " 98\r\na=rtpmap:98 H264/1", "H264",
       "m=video 9 P 98 96" + std::string(1 << 20, '6') + "\r\na=rtpmap:98 H264/1"},
      {"codec name is matched literally", video, "H.64", ""},
      {"codec name with pattern characters", video, "H264(", ""},
      {"clock rate is required", joined({"m=video 9 P 96 98", "a=rtpmap:98 H264"}), "H264", ""},
      {"every slash needs digits", joined({"m=video 9 P 96 98", "a=rtpmap:98 H264/90000/"}), "H264",
       ""},
      {"a longer codec name is another codec",
       joined({"m=video 9 P 96 98", "a=rtpmap:98 H264X/90000"}), "H264", ""},
      {"a stray carriage return ends the rtpmap line",
       "m=video 9 P 96 98\r\na=rtpmap:98 H264/90000/1\r\r\n", "H264",
       "m=video 9 P 98 96\r\na=rtpmap:98 H264/90000/1\r\r\n"},
      {"no final separator survives as none", "m=video 9 P 96 98\r\na=rtpmap:98 H264/90000", "H264",
       "m=video 9 P 98 96\r\na=rtpmap:98 H264/90000"},
  };
  for (const Case& c : cases) {
    // An empty expectation stands for the input itself, so the cases that change nothing need not
    // repeat a long text.
    const std::string expected = c.expected.empty() ? c.sdp : c.expected;
    EXPECT_EQ(RTCSDPUtils::descriptionForDescription(c.sdp, c.codec), expected) << c.name;

    // The overload for descriptions must give the same text as the one for strings and carry the
    // type over. Answer is used so that a result built with a fixed offer type would be noticed.
    auto description = std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, c.sdp);
    auto result = RTCSDPUtils::descriptionForDescription(description, c.codec);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->type(), RTCSdpType::Answer) << c.name;
    EXPECT_EQ(result->sdp(), expected) << c.name;
    if (c.expected.empty()) {
      // Compares the two shared pointers, not their contents: when nothing changes, the caller
      // gets its own object back instead of an equal copy.
      EXPECT_EQ(result, description) << c.name;
    }
  }
  // A null description gives null back instead of being dereferenced. The explicit shared_ptr type
  // selects the overload for descriptions.
  EXPECT_EQ(
      RTCSDPUtils::descriptionForDescription(std::shared_ptr<RTCSessionDescription>(), "H264"),
      nullptr);
}

// A description as a standard browser writes it: two video sections with their own payload
// numbering, retransmission, redundancy and forward-error-correction formats, and codec names
// in either case.
TEST(RTCSDPUtilsPreferCodec, ReordersEveryVideoSectionByItsOwnMapping) {
  const Lines session = {"v=0",
                         "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
                         "s=-",
                         "t=0 0",
                         "a=group:BUNDLE 0 1 2",
                         "a=extmap-allow-mixed",
                         "a=msid-semantic: WMS stream"};
  const Lines audio = {"m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
                       "c=IN IP4 0.0.0.0",
                       "a=mid:0",
                       "a=rtpmap:111 opus/48000/2",
                       "a=fmtp:111 minptime=10;useinbandfec=1",
                       "a=rtpmap:63 red/48000/2",
                       "a=fmtp:63 111/111",
                       "a=rtpmap:9 G722/8000",
                       "a=rtpmap:0 PCMU/8000",
                       "a=rtpmap:8 PCMA/8000",
                       "a=rtpmap:13 CN/8000",
                       "a=rtpmap:110 telephone-event/48000",
                       "a=rtpmap:126 telephone-event/8000"};
  // The second H264 format, written in lower case, is 104 in mid 1 and 35 in mid 2. Using one
  // section's mapping for the other would therefore miss a payload type. All other numbers are the
  // same in both sections.
  const auto video = [](const std::string& mediaLine, const std::string& mid) {
    return Lines{mediaLine,
                 "c=IN IP4 0.0.0.0",
                 "a=mid:" + mid,
                 "a=rtcp-mux",
                 "a=rtpmap:96 VP8/90000",
                 "a=rtcp-fb:96 nack pli",
                 "a=rtpmap:97 rtx/90000",
                 "a=fmtp:97 apt=96",
                 "a=rtpmap:102 H264/90000",
                 "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;"
                 "profile-level-id=42001f",
                 "a=rtpmap:103 rtx/90000",
                 "a=fmtp:103 apt=102",
                 "a=rtpmap:" + std::string(mid == "1" ? "104" : "35") + " h264/90000",
                 "a=rtpmap:98 VP9/90000",
                 "a=rtpmap:116 red/90000",
                 "a=rtpmap:117 rtx/90000",
                 "a=fmtp:117 apt=116",
                 "a=rtpmap:118 ulpfec/90000"};
  };
  // Just the two video media lines vary between input and expectation. Every other line is fixed,
  // so the comparison also proves that nothing else in the text was touched.
  const auto description = [&](const std::string& video1, const std::string& video2) {
    Lines lines = session;
    for (const Lines& section : {audio, video(video1, "1"), video(video2, "2")}) {
      lines.insert(lines.end(), section.begin(), section.end());
    }
    return joined(lines);
  };
  // The second section lists 35 before 102, the reverse of its rtpmap lines. This tells the two
  // possible orders apart in the expected results.
  const std::string given =
      description("m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 98 116 117 118",
                  "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 35 102 103 116 117 118");
  struct Case {
    const char* codec;
    std::string video1;
    std::string video2;
  };
  // For H264 the second section becomes 102 35 and then the rest, because the moved types follow
  // the rtpmap lines and not the media line. The retransmission format 103, tied to 102 by apt, is
  // not moved along with it. RED moves 116 in the video sections, while the audio section's own
  // red format, 63, stays in place.
  const Case cases[] = {
      {"H264", "m=video 9 UDP/TLS/RTP/SAVPF 102 104 96 97 103 98 116 117 118",
       "m=video 9 UDP/TLS/RTP/SAVPF 102 35 96 97 98 103 116 117 118"},
      {"h264", "m=video 9 UDP/TLS/RTP/SAVPF 102 104 96 97 103 98 116 117 118",
       "m=video 9 UDP/TLS/RTP/SAVPF 102 35 96 97 98 103 116 117 118"},
      {"vp9", "m=video 9 UDP/TLS/RTP/SAVPF 98 96 97 102 103 104 116 117 118",
       "m=video 9 UDP/TLS/RTP/SAVPF 98 96 97 35 102 103 116 117 118"},
      {"RED", "m=video 9 UDP/TLS/RTP/SAVPF 116 96 97 102 103 104 98 117 118",
       "m=video 9 UDP/TLS/RTP/SAVPF 116 96 97 98 35 102 103 117 118"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RTCSDPUtils::descriptionForDescription(given, c.codec),
              description(c.video1, c.video2))
        << c.codec;
  }
  // The audio section's codecs are not video codecs.
  EXPECT_EQ(RTCSDPUtils::descriptionForDescription(given, "opus"), given);
}

TEST(RTCSDPUtilsPreferCodec, LogsWhyItLeavesTheTextUnchanged) {
  struct Case {
    std::string sdp;
    platform::log::Level level;
    std::string message;
  };
  // The messages begin with the "): " that follows the source line number. The loop checks the
  // text before and after that number, so edits that shift lines in the source do not break the
  // test.
  const Case cases[] = {
      {joined({"v=0", "m=audio 9 X 111"}), platform::log::Level::Info,
       "): No m=video line, so can't prefer H264"},
      {joined({"m=video 9 P 96", "a=rtpmap:96 VP8/90000"}), platform::log::Level::Info,
       "): No payload types with name H264"},
      {joined({"m=video 9 P", "a=rtpmap:96 H264/90000"}), platform::log::Level::Warning,
       "): Wrong SDP media description format: m=video 9 P"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, created before the call, so the lines read below come from this
    // call alone.
    platform::test::LogCapture log;
    RTCSDPUtils::descriptionForDescription(c.sdp, "H264");
    const auto lines = log.lines();
    // Exactly one line is expected, and the assertion also guards the access to lines[0]. For the
    // malformed media line this means the warning is not followed by a second message about
    // missing payload types.
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].level, c.level) << c.message;
    EXPECT_TRUE(lines[0].text.starts_with("(rtc_sdp_utils.cc:")) << lines[0].text;
    EXPECT_TRUE(lines[0].text.ends_with(c.message)) << lines[0].text;
  }
}

}  // namespace
