/*
 * Checks how field trials are installed as one text of key/value/ pairs, looked up by key and
 * interpreted as switches, numbers or modes. RTCInitFieldTrialDictionary sets a text shared by the
 * whole process, and the named readers look in it, so each test that uses them installs its own
 * entries first. The remaining tests pass text straight to the parsing helpers and do not depend
 * on what is installed.
 */
#include "platform/webrtc/field_trial.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using field_trial::beginsWithEnabled;
using field_trial::decimalOf;
using field_trial::equalsEnabled;
using field_trial::findValueIn;
using field_trial::modeOf;

TEST(FieldTrial, InstalledTextIsKeySlashValueSlashPerEntryAndReplacesThePrevious) {
  RTCInitFieldTrialDictionary({{"QRTC.A", "Enabled"}, {"QRTC.B", "3"}});
  EXPECT_EQ(*field_trial::currentFieldTrialString(), "QRTC.A/Enabled/QRTC.B/3/");
  EXPECT_EQ(field_trial::FindFullName("QRTC.B"), "3");

  RTCInitFieldTrialDictionary({{"QRTC.C", "Enabled"}});
  // Installing does not merge: a key from the earlier dictionary is gone and reads as empty.
  EXPECT_EQ(field_trial::FindFullName("QRTC.A"), "");
  EXPECT_TRUE(field_trial::IsEnabled("QRTC.C"));
}

TEST(FieldTrial, TextHeldByAReaderOutlivesTheNextInstallation) {
  RTCInitFieldTrialDictionary({{"QRTC.Old", "Enabled"}});
  // The reader keeps its own hold on the text, so the next installation has to put a new text in
  // place rather than change this one.
  auto held = field_trial::currentFieldTrialString();
  RTCInitFieldTrialDictionary({{"QRTC.New", "Enabled"}});
  EXPECT_EQ(*held, "QRTC.Old/Enabled/");
  EXPECT_EQ(findValueIn(*held, "QRTC.Old"), "Enabled");
}

TEST(FieldTrial, LookupMatchesWholeKeysFirstMatchWinsAndStopsAtAnEmptyPart) {
  struct Case {
    const char* trials;
    const char* key;
    const char* value;
  } cases[] = {
      {"A/1/B/2/", "B", "2"}, {"A/1/A/2/", "A", "1"},  // the first pair wins
      {"AB/1/", "A", ""},                              // keys match whole, not by prefix
      {"A/1/", "AB", ""},     {"A//B/2/", "B", ""},    // an empty value ends the scan
      {"/x/B/2/", "B", ""},                            // so does an empty key
      {"A/1/B", "B", ""},  // a pair without its closing slash is not read
      {"", "A", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findValueIn(c.trials, c.key), c.value) << c.trials << " " << c.key;
  }
}

TEST(FieldTrial, ValueTests) {
  EXPECT_TRUE(beginsWithEnabled("Enabled"));
  EXPECT_TRUE(beginsWithEnabled("Enabled-More"));
  EXPECT_FALSE(beginsWithEnabled("enabled"));
  EXPECT_FALSE(beginsWithEnabled("Disabled"));
  EXPECT_TRUE(equalsEnabled("Enabled"));
  EXPECT_FALSE(equalsEnabled("Enabled-More"));
  EXPECT_FALSE(equalsEnabled(""));

  // Parsing skips leading spaces, takes a sign and stops at the first character that is not a
  // digit, so "  42x" gives 42; without digits the result is 0. Values out of range are clamped to
  // the 32-bit limits. The lowest is written as -2147483647 - 1 because 2147483648 does not fit a
  // 32-bit int.
  const std::pair<const char*, int32_t> decimals[] = {{"3", 3},
                                                      {"-12", -12},
                                                      {"+7", 7},
                                                      {"  42x", 42},
                                                      {"x42", 0},
                                                      {"", 0},
                                                      {"99999999999", 2147483647},
                                                      {"-99999999999", -2147483647 - 1}};
  for (const auto& [text, value] : decimals) EXPECT_EQ(decimalOf(text), value) << text;

  // An empty value, which is also what a missing key gives, stands for mode "0".
  EXPECT_EQ(modeOf(""), "0");
  EXPECT_EQ(modeOf("2"), "2");
}

// The same value is on under the begins-with test and off under the equals test.
TEST(FieldTrial, ReadersApplyTheirOwnTest) {
  RTCInitFieldTrialDictionary({{"QRTC.Fixed.Resolution", "EnabledPlus"},
                               {"QRTC.Soft.NS.Enable", "EnabledPlus"},
                               {"QRTC-Video-Degradation-Preference", "balanced"},
                               {"QRTC.Audio.Codec.Complex", "5"}});
  EXPECT_FALSE(field_trial::IsEnabledExactly("QRTC.Fixed.Resolution"));
  EXPECT_TRUE(field_trial::IsEnabled("QRTC.Soft.NS.Enable"));
  // The comparison is case-sensitive, so "balanced" does not match "BALANCED".
  EXPECT_FALSE(
      field_trial::ValueIsOneOf("QRTC-Video-Degradation-Preference",
                                {"MAINTAIN_FRAMERATE", "MAINTAIN_RESOLUTION", "BALANCED"}));
  EXPECT_EQ(field_trial::DecimalValue("QRTC.Audio.Codec.Complex"), 5);
  // This key was not installed above, so the reader falls back to "0".
  EXPECT_EQ(field_trial::ModeValue("QRTC.Network.Detection.Mode"), "0");
}

}  // namespace
