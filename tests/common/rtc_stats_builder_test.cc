/*
 * Feeds made-up legacy stats reports to the bitrate tracker and the stats builder and checks the
 * rates, the record and the debugging text. A report's type, its id and the keys it contains
 * decide how parseStatsArray treats it. Counters become rates through the time between two polls,
 * so the usual order is poll, advance the clock, poll again, then read. The fixture puts a manual
 * clock in place of the process-wide one, which makes these rates exact. Results are kept in the
 * builder, so cases that must not influence each other use a builder each.
 */
#include "common/rtc_stats_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"

namespace {

using Values = std::map<std::string, std::string>;

// Values are text even for counters, which is why the tests pass numbers through std::to_string
// and the builder has to parse them.
RTCLegacyStatsReport report(std::string type, std::string id, Values values) {
  return RTCLegacyStatsReport(0, std::move(type), std::move(id), std::move(values));
}

// Time stands still unless a test calls advance, so an elapsed time is an exact number and not a
// measurement. The builder or tracker must be created after SetUp, or its first timestamp would
// come from another clock.
class StatsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::ManualClock>(1'700'000'000'000);
    platform::Clock::install(clock_);
  }
  // The installed clock is global. Without this step, later tests in the same process would keep
  // running on stopped time.
  void TearDown() override { platform::Clock::installSystemClock(); }
  void advance(int ms) { clock_->advance(std::chrono::milliseconds(ms)); }

  std::shared_ptr<platform::ManualClock> clock_;
};

TEST(RTCBitrateTracker, BitrateTextAndItsInverse) {
  struct Case {
    double bitrate;
    const char* text;
  };
  // A unit starts above its limit, not at it: 1000 is still bps and 1000000 still Kbps. Kbps has
  // no decimals and Mbps has two, so 1000001 reads 1.00Mbps and 1234567 reads 1.23Mbps.
  const Case cases[] = {{0, "0bps"},           {999, "999bps"},       {1000, "1000bps"},
                        {1001, "1Kbps"},       {1000000, "1000Kbps"}, {1234567, "1.23Mbps"},
                        {1000001, "1.00Mbps"}, {456000, "456Kbps"}};
  for (const Case& c : cases) {
    EXPECT_EQ(RTCBitrateTracker::bitrateStringForBitrate(c.bitrate), c.text) << c.bitrate;
  }
  // Compared with a tolerance because 1.23 has no exact binary form. The way back also cannot
  // restore digits that were rounded away: 1234567 becomes 1.23Mbps and then 1230000.
  EXPECT_NEAR(*RTCBitrateTracker::bitrateStringToInt("1.23Mbps"), 1230000, 1);
  EXPECT_EQ(*RTCBitrateTracker::bitrateStringToInt("456Kbps"), 456000);
  EXPECT_EQ(*RTCBitrateTracker::bitrateStringToInt("12bps"), 12);
  EXPECT_FALSE(RTCBitrateTracker::bitrateStringToInt(std::nullopt).has_value());
}

// Integers skip leading blanks, take a sign and stop at the first character that does not fit.
// Text without a number and an absent value give 0, and integers that are too large stop at the
// limit of their type.
TEST(StatsNumbers, LeadingNumberReadings) {
  EXPECT_EQ(platform::statsInt32("57"), 57);
  EXPECT_EQ(platform::statsInt32(" -12abc"), -12);
  EXPECT_EQ(platform::statsInt32("abc"), 0);
  EXPECT_EQ(platform::statsInt32(std::nullopt), 0);
  EXPECT_EQ(platform::statsInt32("99999999999"), 2147483647);
  EXPECT_EQ(platform::statsInt64("-99999999999999999999999"), INT64_MIN);
  EXPECT_DOUBLE_EQ(platform::statsDouble("0.02"), 0.02);
  // Unlike the integers, a double that is infinite or too large becomes 0 instead of the largest
  // value. "0x10" gives 0 as well, so hexadecimal notation is not read as 16.
  EXPECT_DOUBLE_EQ(platform::statsDouble("inf"), 0);
  EXPECT_DOUBLE_EQ(platform::statsDouble("1e999"), 0);
  EXPECT_DOUBLE_EQ(platform::statsDouble("0x10"), 0);
}

TEST_F(StatsFixture, TrackerRatesAcceptOnlyGrowingCounters) {
  RTCBitrateTracker tracker;
  // The first sample has nothing to compare with. It sets the starting point and leaves the rate
  // at 0.
  tracker.updateBitrateWithCurrentByteCount("a", 1000);
  EXPECT_EQ(tracker.bitrateString(), "0bps");
  advance(2000);
  tracker.updateBitrateWithCurrentByteCount("a", 251000);
  // 250000 bytes more in 2 s are 2000000 bits in 2 s, or 1000000 bit/s. That is exactly the limit,
  // so it prints as 1000Kbps and not as Mbps.
  EXPECT_EQ(tracker.bitrateString(), "1000Kbps");
  EXPECT_DOUBLE_EQ(tracker.bitrate(), 1000000);
  advance(2000);
  tracker.updateBitrateWithCurrentByteCount("a", 251000);  // stalled counter keeps the rate
  tracker.updateBitrateWithCurrentByteCount("a", 100);     // a counter falling back too
  EXPECT_DOUBLE_EQ(tracker.bitrate(), 1000000);
  EXPECT_EQ(tracker.bitrateString(), "1000Kbps");
  tracker.updateBitrateWithCurrentByteCount("a", 501000);
  EXPECT_EQ(tracker.bitrateString(), "1000Kbps");
  // A sample at the same instant as the last one gives no rate instead of a division by zero.
  tracker.updateBitrateWithCurrentByteCount("a", 900000);
  EXPECT_EQ(tracker.bitrateString(), "1000Kbps");
}

TEST_F(StatsFixture, SendAudioReportsUnderTwoIdsAddUp) {
  RTCStatsBuilder builder;
  // Without both, the second report is missing from the array, as when a stream ends between two
  // polls. The byte counters are totals, not amounts per poll.
  auto poll = [&](int64_t a, int64_t b, bool both) {
    LegacyStatsArray array = {report("ssrc", "ssrc_1_send",
                                     {{"audioInputLevel", "1"}, {"bytesSent", std::to_string(a)}})};
    if (both) {
      array.push_back(report("ssrc", "ssrc_2_send",
                             {{"audioInputLevel", "1"}, {"bytesSent", std::to_string(b)}}));
    }
    builder.parseStatsArray(array);
  };
  poll(0, 0, true);
  advance(1000);
  poll(1000, 2000, true);  // 8000 + 16000 bit/s
  builder.statsString();
  EXPECT_EQ(builder.statsInfo()->pAudioSendBitrate, "24Kbps");
  advance(1000);
  poll(2000, 0, false);  // the vanished id keeps its last rate
  builder.statsString();
  // Id 1 sent another 1000 bytes in 1 s, which is 8 Kbps, and the last 16 Kbps of id 2 are still
  // part of the sum.
  EXPECT_EQ(builder.statsInfo()->pAudioSendBitrate, "24Kbps");
}

TEST_F(StatsFixture, BandwidthDependsOnPublisherAndThreshold) {
  struct Case {
    const char* name;
    bool publisher;
    const char* recv;
    std::optional<std::string> expectedRecv;
    std::optional<std::string> expectedSend;
  };
  // A received bandwidth of "0" leaves the field as it was, which is absent in a new builder.
  // "0.02" is accepted and then prints as 0bps, so the printed text alone does not tell whether a
  // value passed the threshold.
  const Case cases[] = {
      {"publisher takes all", true, "500000", "500Kbps", "1.50Mbps"},
      {"subscriber takes only receive", false, "500000", "500Kbps", std::nullopt},
      {"zero receive keeps previous", true, "0", std::nullopt, "1.50Mbps"},
      {"0.02 is above the threshold", true, "0.02", "0bps", "1.50Mbps"},
  };
  for (const Case& c : cases) {
    // A new builder for each case, since kept values would otherwise hide a field that should stay
    // absent.
    RTCStatsBuilder builder;
    LegacyStatsArray array = {
        report("VideoBwe", "bweforvideo",
               {{"googAvailableSendBandwidth", "1500000"},
                {"googAvailableReceiveBandwidth", c.recv},
                {"googActualEncBitrate", "900000"},
                {"googTargetEncBitrate", "1000000"},
                {"googSendLostRatio", "57"}}),
    };
    if (c.publisher) {
      // A report with an audio input level makes this builder a publisher. It stands after the
      // bandwidth report in the array, so the role has to be known before the bandwidth values are
      // filtered.
      array.push_back(report("ssrc", "ssrc_9_send", {{"audioInputLevel", "3"}}));
    }
    builder.parseStatsArray(array);
    builder.statsString();
    auto info = builder.statsInfo();
    EXPECT_EQ(info->pAvailableRecvBw, c.expectedRecv) << c.name;
    EXPECT_EQ(info->pAvailableSendBw, c.expectedSend) << c.name;
    EXPECT_EQ(info->pActualEncBitrate.has_value(), c.publisher) << c.name;
    // The loss ratio is read for subscribers too, unlike the available send bandwidth and the
    // encoder bitrates.
    EXPECT_EQ(builder.getSendPacketsLostRate(), 5) << c.name;
  }
  RTCStatsBuilder fresh;
  EXPECT_EQ(fresh.getSendPacketsLostRate(), 0);
  EXPECT_EQ(fresh.statsInfo(), nullptr);
}

TEST_F(StatsFixture, OnlyTheActiveCandidatePairCounts) {
  RTCStatsBuilder builder;
  // The inactive pair comes first with a round trip of 99, so taking the first pair would be
  // noticed. The third report has a frame rate that would mark it as sent video, but its id keeps
  // it from being read at all.
  builder.parseStatsArray({
      report("googCandidatePair", "Conn-1", {{"googActiveConnection", "false"}, {"googRtt", "99"}}),
      report("googCandidatePair", "Conn-2",
             {{"googActiveConnection", "true"},
              {"googRtt", "12"},
              {"googLocalCandidateType", "host"},
              {"googLocalAddress", "10.0.0.1:5000"}}),
      report("ssrc", "no-marker-here", {{"googFrameRateSent", "30"}}),  // id lacks "ssrc"
  });
  builder.statsString();
  auto info = builder.statsInfo();
  EXPECT_EQ(info->pConnRtt, "12");
  EXPECT_EQ(info->pLocalCandType, "host");
  EXPECT_EQ(info->pLocalAddress, "10.0.0.1:5000");
  EXPECT_FALSE(info->pVideoSendFps.has_value());
}

TEST_F(StatsFixture, ReceivedVideoLossFrozenShareAndSeparateRecords) {
  RTCStatsBuilder builder;
  builder.parseStatsArray({report("ssrc", "ssrc_77_recv",
                                  {{"ssrc", "77"},
                                   {"googFrameWidthReceived", "640"},
                                   {"packetsReceived", "2000"},
                                   {"packetsLost", "30"},
                                   {"googVideoFrameFrozenPercent", "1234"},
                                   {"bytesReceived", "10"}})});
  std::string text = builder.statsString();
  // The frozen value counts hundredths of a percent: 1234 is 12.34, printed with one decimal as
  // 12.3.
  EXPECT_NE(text.find("frozen(12.3%), lost:(15.0%)"), std::string::npos) << text;
  // With 0 packets received there is nothing to divide by, so the loss from the previous poll
  // stays.
  builder.parseStatsArray({report("ssrc", "ssrc_77_recv",
                                  {{"ssrc", "77"},
                                   {"googFrameWidthReceived", "640"},
                                   {"packetsReceived", "0"},
                                   {"packetsLost", "0"}})});
  text = builder.statsString();
  EXPECT_NE(text.find("lost:(15.0%)"), std::string::npos) << text;
  auto info = builder.statsInfo();
  ASSERT_EQ(info->statsRecvVideoDic.count("77"), 1u);
  auto first = info->statsRecvVideoDic["77"];
  EXPECT_EQ(first->pVideoRecvWidth, "640");
  // The map holds a shared pointer, so this write goes straight into the record handed out. It
  // must not reach the builder's own data, and the next refresh overwrites it.
  first->pVideoRecvWidth = "changed by a reader";
  builder.statsString();
  EXPECT_EQ(builder.statsInfo(), info);  // always the same record
  EXPECT_EQ(info->statsRecvVideoDic["77"], first);
  EXPECT_EQ(first->pVideoRecvWidth, "640");  // refreshed from the builder's own record
  // A receive report without an SSRC value is ignored.
  builder.parseStatsArray({report("ssrc", "ssrc_78_recv", {{"googFrameWidthReceived", "320"}})});
  // Still one entry: without a value under "ssrc" there is no key for the map, even though the id
  // contains 78.
  EXPECT_EQ(builder.statsInfo()->statsRecvVideoDic.size(), 1u);
}

TEST_F(StatsFixture, QpAverageSpansSuccessiveSendReports) {
  RTCStatsBuilder builder;
  // A fixed source replaces the real CPU reading, so the text does not depend on the load of the
  // machine.
  builder.setCpuUsageSource([] { return 0L; });
  // The sent frame rate makes this a video send report. The id is also used as the width, so a
  // test can see which report the final values came from.
  auto send = [](const char* id, const char* frames, const char* qp, const char* bytes) {
    return report("ssrc", id,
                  {{"googFrameRateSent", "30"},
                   {"framesEncoded", frames},
                   {"qpSum", qp},
                   {"bytesSent", bytes},
                   {"googFrameWidthSent", id}});
  };
  builder.parseStatsArray({send("ssrc_1_send", "100", "2000", "0")});
  builder.parseStatsArray({send("ssrc_1_send", "160", "3800", "0")});
  // The average covers the growth between the two reports: 3800 - 2000 = 1800 over 160 - 100 = 60
  // frames gives 30. The totals would give 3800 / 160, about 24.
  EXPECT_NE(builder.statsString().find("AvgQP (past 30 encoded frames) = 30\n"), std::string::npos);

  // Two send streams in one array: the last one parsed wins, the bitrate is the sum.
  RTCStatsBuilder two;
  two.parseStatsArray(
      {send("ssrc_1_send", "10", "100", "0"), send("ssrc_2_send", "50", "900", "0")});
  advance(1000);
  two.parseStatsArray(
      {send("ssrc_1_send", "20", "200", "1000"), send("ssrc_2_send", "70", "1300", "2000")});
  auto info = two.statsInfo();
  EXPECT_EQ(info->pVideoSendWidth, "ssrc_2_send");
  // The old count is taken from the report parsed just before, even if it belongs to another
  // stream: 20 comes from ssrc_1_send, 70 from ssrc_2_send. With several send streams the
  // difference of the two counts is thus not the progress of one stream.
  EXPECT_EQ(info->iOldFramesEncoded, 20);
  EXPECT_EQ(info->iFramesEncoded, 70);
  // 1000 and 2000 bytes in 1 s are 8 and 16 Kbps. Rates are tracked by id and then added, unlike
  // the width and frame counts.
  EXPECT_EQ(info->pVideoSendBitrate, "24Kbps");
}

TEST_F(StatsFixture, NetworkDownScanReportsVideoStreamsOnly) {
  RTCStatsBuilder builder;
  std::vector<std::pair<std::string, int32_t>> seen;
  // Two of the four reports reach the callback. The audio stream is skipped despite its level, the
  // send report despite being video, and a received video without a level is reported as 0.
  builder.parseNetworkDownState(
      {report("ssrc", "ssrc_1_recv",
              {{"ssrc", "1"}, {"mediaType", "video"}, {"networkDownLevel", "3"}}),
       report("ssrc", "ssrc_2_recv", {{"ssrc", "2"}, {"mediaType", "video"}}),
       report("ssrc", "ssrc_3_recv",
              {{"ssrc", "3"}, {"mediaType", "audio"}, {"networkDownLevel", "2"}}),
       report("ssrc", "ssrc_4_send", {{"ssrc", "4"}, {"mediaType", "video"}})},
      [&](const std::string& ssrc, int32_t level) { seen.emplace_back(ssrc, level); });
  const std::vector<std::pair<std::string, int32_t>> expected = {{"1", 3}, {"2", 0}};
  EXPECT_EQ(seen, expected);
  // This scan works on the reports alone and leaves the builder without a record, as if nothing
  // had been parsed.
  EXPECT_EQ(builder.statsInfo(), nullptr);
}

// The whole debugging text of a fixed two-poll report array.
TEST_F(StatsFixture, GoldenDebugText) {
  RTCStatsBuilder builder;
  builder.setCpuUsageSource([] { return 7L; });
  // Multiplies just the running totals, so the second poll doubles them and the growth equals the
  // values of the first poll. The other fields stay constant.
  auto poll = [&](int64_t scale) {
    builder.parseStatsArray({
        report("googCandidatePair", "Conn-audio-1-0",
               {{"googActiveConnection", "true"},
                {"googRtt", "23"},
                {"googLocalCandidateType", "local"},
                {"googRemoteCandidateType", "stun"},
                {"googTransportType", "udp"},
                {"bytesSent", std::to_string(300000 * scale)},
                {"bytesReceived", std::to_string(50000 * scale)}}),
        report("VideoBwe", "bweforvideo",
               {{"googAvailableSendBandwidth", "1200000"},
                {"googAvailableReceiveBandwidth", "800000"},
                {"googActualEncBitrate", "950000"},
                {"googTargetEncBitrate", "1000000"}}),
        report("ssrc", "ssrc_1111_send",
               {{"googFrameRateSent", "24"},
                {"googFrameRateInput", "25"},
                {"googFrameWidthInput", "1280"},
                {"googFrameHeightInput", "720"},
                {"googFrameWidthSent", "640"},
                {"googFrameHeightSent", "360"},
                {"googAvgEncodeMs", "4"},
                {"googCodecName", "H264"},
                {"bytesSent", std::to_string(250000 * scale)},
                {"framesEncoded", std::to_string(48 * scale)},
                {"qpSum", std::to_string(1440 * scale)}}),
        report("ssrc", "ssrc_2222_send",
               {{"audioInputLevel", "120"},
                {"googCodecName", "opus"},
                {"bytesSent", std::to_string(8000 * scale)}}),
        report("ssrc", "ssrc_3333_recv",
               {{"audioOutputLevel", "90"},
                {"googCodecName", "opus"},
                {"googCurrentDelayMs", "60"},
                {"googSpeechExpandRate", "0.01"},
                {"bytesReceived", std::to_string(7000 * scale)}}),
        report("ssrc", "ssrc_4444_recv",
               {{"ssrc", "4444"},
                {"googFrameWidthReceived", "640"},
                {"packetsReceived", "1000"},
                {"packetsLost", "5"},
                {"googVideoFrameFrozenPercent", "250"},
                {"googVideoFrameRenderDelay", "17"}}),
    });
  };
  poll(1);
  advance(2000);
  poll(2);
  // Rates were fixed at the second poll, so this extra time changes only the running time in the
  // text. 2 s and 63 s make 65 s, shown as 1:5 without a leading zero.
  advance(63000);  // 65 s after the builder's creation
  // Over the 2 s between the polls, 300000 bytes give 1.20Mbps, 50000 give 200Kbps, 250000 give
  // 1000Kbps, 8000 give 32Kbps and 7000 give 28Kbps. The QP average is 1440 / 48 = 30. The three
  // received frame rates are 0 because startRecvStats was not called. The order of lines, the
  // spaces and the two kinds of colon are part of the comparison.
  const std::string expected =
      "CPU: 7%\n"
      "接收:(1:5), frozen(2.5%), lost:(5.0%), rdelay:17ms, nfps:0, dfps:0, rfps:0\n"
      "延时: 23ms | local->stun/udp | (s)1.20Mbps | (r)200Kbps\n"
      "视频采集：1280x720@25fps (sent) 640x360@24fps\n"
      "视频编码：950Kbps/1000Kbps \n"
      "视频发送:1000Kbps/1.20Mbps | 4ms | H264\n"
      "AvgQP (past 24 encoded frames) = 30\n"
      "音频输出: 32Kbps | opus\n"
      "音频接收: 28Kbps | opus | 60ms | (expandrate)0.01";
  EXPECT_EQ(builder.statsString(), expected);

  // With 0 as the second argument the step is printed with its time; with 1, as in the next call,
  // just its name appears. The steps share one line, and the demotion text follows on its own line
  // before the audio output.
  builder.setRenderStepTs(RtcRenderStepOpened, 0, 120);
  builder.setRenderStepTs(RtcRenderStepWebrtcUp, 1, 900);
  builder.setRenderStepTs(9, 0, 5);  // ignored
  builder.setNetworkDemoteState(std::string("demoted"));
  const std::string text = builder.statsString();
  EXPECT_NE(text.find("= 30\nopened:120ms webrtcup:\ndemoted\n音频输出"), std::string::npos)
      << text;
}

TEST_F(StatsFixture, EmptyBuilderPrintsAbsentValues) {
  RTCStatsBuilder builder;
  builder.setCpuUsageSource([] { return -1L; });
  const std::string text = builder.statsString();
  // rfind with start position 0 can match only at the beginning, so this is a test for the prefix.
  // A negative CPU value is printed as it is.
  EXPECT_EQ(text.rfind("CPU: -1%\n接收:(0:0), frozen(0.0%), lost:(0.0%)", 0), 0u) << text;
  EXPECT_NE(text.find("延时: (null)ms | (null)->(null)/(null)"), std::string::npos);
  // No encoded frames means a divisor of 0, and the average then prints as 0.
  EXPECT_NE(text.find("AvgQP (past 0 encoded frames) = 0\n"), std::string::npos);
  ASSERT_NE(builder.statsInfo(), nullptr);
}

TEST_F(StatsFixture, FrameRatesKeptOnlyWhileStarted) {
  RTCStatsBuilder builder;
  // One value serves all three rates, so a single text check covers them together. The width marks
  // the report as received video.
  auto recv = [&](const char* fps) {
    builder.parseStatsArray({report("ssrc", "ssrc_5_recv",
                                    {{"ssrc", "5"},
                                     {"googFrameWidthReceived", "1"},
                                     {"googFrameRateOutput", fps},
                                     {"googFrameRateDecoded", fps},
                                     {"googFrameRateReceived", fps}})});
  };
  // Parsed before startRecvStats, so the 20 is not kept and the text still shows 0.
  recv("20");
  EXPECT_NE(builder.statsString().find("nfps:0, dfps:0, rfps:0"), std::string::npos);
  builder.startRecvStats();
  recv("20");
  recv("0");  // zero keeps the last positive rate
  EXPECT_NE(builder.statsString().find("nfps:20, dfps:20, rfps:20"), std::string::npos);
  // Clears the kept rates. A poll with 0 could not do that, as the step before shows.
  builder.resetRecvStats();
  EXPECT_NE(builder.statsString().find("nfps:0, dfps:0, rfps:0"), std::string::npos);
}

// Reads the real process and not an injected source, so no exact value can be expected, just that
// it is not negative.
TEST(AppCpuUsage, ReadsTheProcessUsage) { EXPECT_GE(platform::appUsedCPURatio(), 0); }

}  // namespace
