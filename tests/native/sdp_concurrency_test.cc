/*
 * Runs the log writer and the SDP core from four threads at once and checks that the outcome is
 * the same as without the others. The log test counts whole lines; the SDP test parses an offer
 * once, makes reference texts on one thread and then has all threads repeat them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "native/auric_core.h"
#include "native/core_log.h"
#include "tests/native/test_files.h"
#include "tests/support/core_log_capture.h"

namespace {

using platform::test::CoreLogCapture;

TEST(CoreLogConcurrency, ConcurrentCallersEachWriteWholeLines) {
  CoreLogCapture log(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) CoreLog(16, "thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  auto lines = log.lines();
  // Four threads write 200 lines each. A lost line would change the count, and one broken up would
  // lack the prefix checked below.
  EXPECT_EQ(800u, lines.size());
  for (const auto& l : lines) EXPECT_NE(std::string::npos, l.text.find(" [qrtc]: thread "));
}

// Syntheses only read the core, so several may run at once and give the same texts.
TEST(SdpCoreConcurrency, ParallelSynthesesAgree) {
  AuricCore core("dtls", false);
  ASSERT_TRUE(core.parsePublisherOfferSdp(
      sdptest::readFile(sdptest::dataPath("corpus/engine_publisher_offer_dtls.sdp")), "h264",
      "opus", 96, 111));
  SyntheSdpParams params = SyntheSdpParams::initWithIp(
      std::string("198.51.100.20"), 30000, "SrvU", "ServerIcePassword0123456", "passive", "AA:BB");
  std::string pub = core.mockPublisherAnswerSdp(params, true, true, true).value_or("");
  std::string sub =
      core.mockSubscriberAnswerSdp(params, {1, 2}, {3, 4}, {5, 6}, true, true, true, 2)
          .value_or("");
  // A failed synthesis gives "", so without this check failures in the threads would count as
  // agreement.
  ASSERT_FALSE(pub.empty());
  ASSERT_FALSE(sub.empty());
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the sums are read after the joins, so no lock is
  // needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (core.mockPublisherAnswerSdp(params, true, true, true).value_or("") != pub)
          ++mismatches[t];
        if (core.mockSubscriberAnswerSdp(params, {1, 2}, {3, 4}, {5, 6}, true, true, true, 2)
                .value_or("") != sub)
          ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(0, m);
}

}  // namespace
