/*
 * Exercises the logger from the outside: which lines reach the sink, how arguments are formatted,
 * and how secrets are masked. The logger's threshold and sink are process-wide state, so the
 * fixture installs a sink that collects lines into a vector and puts both settings back after each
 * test. The thread test installs its own sink, because it needs one that outlives several writers.
 * The masking tests touch no shared state: they pass a text in and compare the text that comes
 * back.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::log::Level;

class LogTest : public ::testing::Test {
 protected:
  // The sink captures this fixture, so it may stay installed only as long as the fixture lives;
  // TearDown removes it. The lowest threshold lets the Debug line of a later test through.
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
  // This overrides the fixture's Verbose. Info lies below Warning and is dropped, Error lies above
  // it and passes, which leaves exactly one line.
  platform::log::setThreshold(Level::Warning);
  platform::log::write(Level::Info, "dropped");
  // The conversion characters sit in an argument, not in the format. If the finished line were
  // formatted a second time, its %s and %n would be read as conversions without arguments.
  platform::log::logf(Level::Error, "[RTC] %s %d", "%s%n", 7);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[RTC] %s%n 7");
}

TEST_F(LogTest, LongLinesAreFormattedWhole) {
  // At 5000 characters, a formatter that cut its output at a smaller fixed buffer would fail the
  // comparison.
  const std::string longText(5000, 'x');
  EXPECT_EQ(platform::log::format("<%s>", longText.c_str()), "<" + longText + ">");
  platform::log::logf(Level::Debug, "%d:%s", 42, longText.c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "42:" + longText);
}

TEST(LogSink, LinesFromManyThreadsArriveWholeAndOncePerWrite) {
  std::mutex mutex;  // the logger serialises sink calls; this only guards the reads below
  std::vector<std::string> lines;
  // The lambda holds references to the two locals above, so the sink has to be reset before this
  // test returns.
  platform::log::setSink([&](Level, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        platform::log::logf(Level::Warning, "[RTC] thread %d line %d", t, i);
    });
  }
  // All writers are joined before the sink is removed; otherwise late lines would miss the vector
  // and the count would fall short.
  for (auto& thread : threads) thread.join();
  platform::log::resetSink();
  std::lock_guard lock(mutex);
  // Four threads write 200 lines each, so 800 shows that none was lost or doubled.
  ASSERT_EQ(lines.size(), 800u);
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix check that also catches lines mixed into each other.
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("[RTC] thread ", 0), 0u) << line;
}

TEST(MaskSecret, HidesTheValue) {
  EXPECT_EQ(platform::log::maskSecret(""), "");
  // A short value is hidden whole, since showing two of three characters would give most of it
  // away. The twelve-character value keeps its first two as a hint.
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
      R"({"data":"{\"dest_token\": \")" + secret + R"(\"}"})",
  };
  for (const std::string& text : texts) {
    const std::string masked = platform::log::maskSecretsInText(text);
    // The first two characters may remain, as in "S3***", so the search is for the complete
    // secret. The second check makes sure that the value was replaced and not just cut out.
    EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
  }
}

TEST(MaskSecretsInText, MasksOnlyTheValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://h/p?uid=1&token=abcdefghij&x=1", "wss://h/p?uid=1&token=ab***&x=1"},
      {"dest_token=abc", "dest_token=***"},
      {"a=ice-pwd:abcdefghij\r\na=mid:0", "a=ice-pwd:ab***\r\na=mid:0"},
      {"inline:abcdefghij|2^31|1:1", "inline:ab***|2^31|1:1"},
      {R"({"key" :"abcdefghij","id":"abcdefghij"})", R"({"key" :"ab***","id":"abcdefghij"})"},
      {"{\"icePwd\":\n \"abcdefghij\"}", "{\"icePwd\":\n \"ab***\"}"},
      {R"({"token":"ab\"cdefghij"})", R"({"token":"ab***"})"},
      {R"({"token":""})", R"({"token":""})"},
      {R"({"msg":"{\"token\":\"abcdefghij\",\"n\":1}"})",
       R"({"msg":"{\"token\":\"ab***\",\"n\":1}"})"},
  };
  // The comparison is exact, so everything around the value has to survive: separators, white
  // space and escaped quotes. An escaped quote does not end a value, an empty value stays empty,
  // and "id" keeps the same text that is masked under "key".
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(platform::log::maskSecretsInText(text), expected) << text;
  }
}

// The data-channel facts carry each section's ICE password and its fingerprint or SDES key
// under "<kind>_icePwd" and "<kind>_hash".
TEST(MaskSecretsInText, FactsMembersEndingInIcePwdOrHash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"audio_hash":"abcdefghij","audio_icePwd":"klmnopqrst","audio_iceUfrag":"uvwx"})",
       R"({"audio_hash":"ab***","audio_icePwd":"kl***","audio_iceUfrag":"uvwx"})"},
      {R"({ "video_hash" : "abcdefghij", "video_icePwd" :"klmnopqrst" })",
       R"({ "video_hash" : "ab***", "video_icePwd" :"kl***" })"},
      {R"({"video_hash":"ab\"cdefghij","video_mid":"1"})",
       R"({"video_hash":"ab***","video_mid":"1"})"},
      {R"({"facts":"{\"audio_hash\":\"abcdefghij\",\"video_icePwd\":\"klmnopqrst\"}"})",
       R"({"facts":"{\"audio_hash\":\"ab***\",\"video_icePwd\":\"kl***\"}"})"},
      {R"(facts {"video_icePwd":"abcdefghij)", R"(facts {"video_icePwd":"ab***)"},
      {R"({"audio_icePwd":"abc","video_icePwd":"klmnopqrst"} {"audio_hash":"k"})",
       R"({"audio_icePwd":"***","video_icePwd":"kl***"} {"audio_hash":"***"})"},
  };
  // The cases cover spaces around the colon, JSON nested as an escaped string, and a value cut off
  // before its closing quote, which is still masked. A one-letter value becomes "***" like any
  // other short one.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(platform::log::maskSecretsInText(text), expected) << text;
  }
}

TEST(MaskSecretsInText, LeavesOtherTextAlone) {
  const std::vector<std::string> texts = {
      R"({"janus":"keepalive","session_id":12,"tokens":3} token)",
      "no video_icePwd and no audio_hash were read",
      R"({"missing":"video_icePwd","next":"audio_hash"})",
      R"({"video_hash":0,"audio_icePwd":null,"video_hashes":"abcdefghij"})",
      R"({"hash":"abcdefghij","video_icePwds":"abcdefghij","video_algo":"sha-256"})",
      R"({"video_icePwd")",
  };
  // A name alone is not enough to mask. It stays untouched as plain text, as a value, before a
  // number or null, without a colon, with further letters after it, or as a bare "hash" without a
  // prefix and underscore.
  for (const std::string& text : texts) EXPECT_EQ(platform::log::maskSecretsInText(text), text);
}

}  // namespace
