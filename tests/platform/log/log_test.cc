#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::log::Level;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::setThreshold(Level::Verbose);
    platform::log::setSink([this](Level, std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    platform::log::resetSink();
    platform::log::setThreshold(Level::Info);
  }
  std::vector<std::string> lines;
};

TEST_F(LogTest, ThresholdFiltersLinesAndFormatKeepsArgumentsAsData) {
  platform::log::setThreshold(Level::Warning);
  platform::log::write(Level::Info, "dropped");
  platform::log::logf(Level::Error, "[RTC] %s %d", "%s%n", 7);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[RTC] %s%n 7");
}

TEST(MaskSecret, HidesTheValue) {
  EXPECT_EQ(platform::log::maskSecret(""), "");
  EXPECT_EQ(platform::log::maskSecret("abc"), "***");
  EXPECT_EQ(platform::log::maskSecret("abcdefghijkl"), "ab***");
}

TEST(MaskSecretsInText, NoSecretSurvivesInAnyForm) {
  const std::string secret = "S3cr3tValue123";
  const std::vector<std::string> texts = {
      "wss://h/janus?appid=a&roomname=r&uid=1&token=" + secret + "&compulsive=true",
      "dest_token=" + secret,
      "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:" + secret + "\r\na=mid:0\r\n",
      "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:" + secret + "|2^31",
      "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:" + secret,
      R"({"janus":"setup","token":")" + secret + R"(","body":{}})",
      R"({"dest_token" : ")" + secret + R"("})",
      R"({"sdp":"v=0\r\na=ice-pwd:)" + secret + R"(\r\na=mid:0"})",
      R"({"pwd":")" + secret + R"(","ice_pwd":")" + secret + R"(","sdes_key":")" + secret + R"("})",
  };
  for (const std::string& text : texts) {
    const std::string masked = platform::log::maskSecretsInText(text);
    EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
  }
}

TEST(MaskSecretsInText, LeavesOtherTextAlone) {
  const std::string text = R"({"janus":"keepalive","session_id":12,"tokens":3} token)";
  EXPECT_EQ(platform::log::maskSecretsInText(text), text);
}

}  // namespace
