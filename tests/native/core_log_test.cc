/*
 * Checks what CoreLog writes and which lines it lets through. Each test opens a CoreLogCapture
 * with a starting threshold, logs, and then reads back the collected lines. The threshold is
 * shared state behind CoreLog, so the last test saves it before its table of
 * AuricCore::setLogLevel calls and puts it back afterwards.
 */
#include "native/core_log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "native/auric_core.h"
#include "tests/support/core_log_capture.h"

namespace {

using platform::test::CoreLogCapture;

TEST(CoreLog, LineFormatAndThreshold) {
  CoreLogCapture log(8);
  CoreLog(4, "hidden %d", 1);
  CoreLog(8, "shown %s %d", "x", 2);
  CoreLog(16, "error");
  auto lines = log.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0].text,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[qrtc\]: shown x 2)")))
      << lines[0].text;
  EXPECT_EQ(16, lines[1].level);
}

TEST(CoreLog, LongMessagesAreFormattedWholeAndCut) {
  CoreLogCapture log(1);
  std::string big(5000, 'a');
  CoreLog(16, "%s", big.c_str());
  auto lines = log.lines();
  ASSERT_EQ(1u, lines.size());
  // The 5000 letters and the prefix share one line, which is cut to 1023 characters in total.
  EXPECT_EQ(1023u, lines[0].text.size());
  std::string mid(300, 'b');
  CoreLog(16, "<%s>", mid.c_str());
  EXPECT_NE(std::string::npos, log.lines()[1].text.find("<" + mid + ">"));
}

TEST(CoreLog, SecretsAreMasked) {
  CoreLogCapture log(1);
  CoreLog(1, "%s", "a=ice-pwd:Xy7kLm2NpQ4rSt6uVw8xYz0a\r\na=crypto:0 AES inline:S2V5S2V5S2V5|2^20");
  std::string all = log.all();
  EXPECT_EQ(std::string::npos, all.find("Xy7kLm2NpQ4rSt6uVw8xYz0a"));
  EXPECT_EQ(std::string::npos, all.find("S2V5S2V5S2V5"));
  EXPECT_NE(std::string::npos, all.find("a=ice-pwd:"));
}

// The expected values equal 1 shifted left by the low five bits of n: 35 gives shift 3 and so 8,
// and -29 also ends in 3 and gives 8.
TEST(CoreLog, LevelShiftIsDefinedForEveryInput) {
  int32_t saved = coreLogThreshold();
  struct Case {
    int64_t n;
    int32_t threshold;
  };
  const std::vector<Case> cases = {
      {0, 1},  {3, 8},          {4, 16},  {5, 32},        {31, INT32_MIN},        {32, 1},
      {35, 8}, {-1, INT32_MIN}, {-29, 8}, {INT64_MIN, 1}, {INT64_MAX, INT32_MIN},
  };
  for (const auto& c : cases) {
    AuricCore::setLogLevel(c.n);
    EXPECT_EQ(c.threshold, coreLogThreshold()) << c.n;
  }
  setCoreLogThreshold(saved);

  // 4 lets only errors through; 5 silences the log.
  CoreLogCapture log(8);
  // Level 4 sets the threshold to 16, which drops 8; level 5 sets 32, above the error level 16.
  AuricCore::setLogLevel(4);
  CoreLog(8, "warning");
  CoreLog(16, "error");
  AuricCore::setLogLevel(5);
  CoreLog(16, "silenced");
  auto lines = log.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].text.find("error"));
}

}  // namespace
