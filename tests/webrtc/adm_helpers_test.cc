// The voice engine's set-up of its audio device module: Init, then stereo playout as the field
// trial asks and the device allows.
#include "platform/webrtc/adm_helpers.h"

#include <gtest/gtest.h>

#include "platform/webrtc/field_trial.h"
#include "tests/support/log_capture.h"
#include "tests/webrtc/audio_device_fixture.h"

namespace audio_device_test {
namespace {

using Strings = std::vector<std::string>;

using AudioDeviceStereoSetUp = AudioDeviceTest;

// Runs the set-up on the real module once for each trial value and looks at the channel count that
// reaches the device buffer.
TEST_F(AudioDeviceStereoSetUp, TheTrialDecidesThePlayoutChannelsOfTheDeviceBuffer) {
  struct Case {
    const char* trial;  // null: not set
    size_t channels;
    Strings logs;  // expected among the lines
  };
  // Each of these must appear somewhere in the log; their order is not checked.
  const Strings refused{"Not implemented", "stereo playout is not supported",
                        "Failed to set stereo playout mode."};
  // "Enabled2" shows that the whole value has to match, not just its beginning, and the null case
  // that an unset trial acts like "Disabled".
  const Case cases[] = {
      {"Enabled", 2, {}},
      {"Disabled", 1, refused},
      {"Enabled2", 1, refused},
      {nullptr, 1, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trial ? c.trial : "(none)");
    if (c.trial) {
      RTCInitFieldTrialDictionary({{"QRTC.AudioDevice.PlayStereo", c.trial}});
    } else {
      RTCInitFieldTrialDictionary({});
    }
    // A new module for each case, made after the trial is set, so the channel count of the case
    // before cannot carry over.
    adm = std::make_unique<webrtc::AudioDeviceModuleIOS>();
    platform::test::LogCapture log;
    webrtc::adm_helpers::Init(*adm);
    EXPECT_TRUE(adm->device().Initialized());
    EXPECT_EQ(adm->buffer().PlayoutChannels(), c.channels);
    for (const auto& line : c.logs) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
    // When stereo is granted the log must not mention it at all.
    if (c.logs.empty()) {
      EXPECT_FALSE(log.contains("stereo")) << log.all();
    }
  }
  // The dictionary is global, so it is emptied for the tests that follow.
  RTCInitFieldTrialDictionary({});
}

// A module that writes down the set-up's calls and fails those it is told to.
class ScriptedModule : public platform::rtc::AudioDeviceModule {
 public:
  int32_t RegisterAudioCallback(std::shared_ptr<platform::rtc::AudioTransport>) override {
    return 0;
  }
  int32_t Init() override { return note("init", initResult); }
  int32_t InitPlayout() override { return 0; }
  int32_t StartPlayout() override { return 0; }
  int32_t StopPlayout() override { return 0; }
  bool Playing() const override { return false; }
  int32_t InitRecording() override { return 0; }
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    // Writes down the value the caller passed in, so it has to come before the answer overwrites
    // it. That value shows what the trial asked for.
    calls.push_back("available? " + std::to_string(*available));
    *available = answer;
    // The answer is stored even when the query is told to fail, which is why the "query fails"
    // case still expects "stereo 1".
    return queryResult;
  }
  int32_t SetStereoPlayout(bool enable) override {
    return note("stereo " + std::to_string(enable), setResult);
  }
  int32_t note(const std::string& call, int32_t result) {
    calls.push_back(call);
    return result;
  }

  // Mutable because the availability query is const and has to be written down as well.
  mutable Strings calls;
  int32_t initResult = 0, queryResult = 0, setResult = 0;
  bool answer = true;
};

// Sets one step at a time to fail with -1 and compares the full list of calls. A failed init
// leaves just {"init"}, while a failed query is still followed by the stereo call.
TEST(AudioDeviceStereoSetUpSteps, EachStepsFailureIsLoggedAndOnlyInitStopsTheRest) {
  struct Case {
    const char* name;
    int32_t initResult, queryResult, setResult;
    Strings calls;
    const char* log;
  };
  // The device's answer, not the trial, is what is asked for.
  const Case cases[] = {
      {"all well", 0, 0, 0, {"init", "available? 1", "stereo 1"}, nullptr},
      {"init fails", -1, 0, 0, {"init"}, "Failed to initialize the ADM."},
      {"query fails",
       0,
       -1,
       0,
       {"init", "available? 1", "stereo 1"},
       "Failed to query stereo playout."},
      {"set fails",
       0,
       0,
       -1,
       {"init", "available? 1", "stereo 1"},
       "Failed to set stereo playout mode."},
  };
  RTCInitFieldTrialDictionary({{"QRTC.AudioDevice.PlayStereo", "Enabled"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::LogCapture log;
    ScriptedModule module;
    module.initResult = c.initResult;
    module.queryResult = c.queryResult;
    module.setResult = c.setResult;
    webrtc::adm_helpers::Init(module);
    EXPECT_EQ(module.calls, c.calls);
    // A case without an expected line demands that no "Failed" line was logged.
    EXPECT_TRUE(c.log ? log.contains(c.log) : !log.contains("Failed")) << log.all();
  }
  // With the trial unset the query starts from 0. The module then answers no, and the stereo call
  // is still made, with 0, rather than skipped.
  ScriptedModule trialOff;
  trialOff.answer = false;
  RTCInitFieldTrialDictionary({});
  webrtc::adm_helpers::Init(trialOff);
  EXPECT_EQ(trialOff.calls, (Strings{"init", "available? 0", "stereo 0"}));
}

}  // namespace
}  // namespace audio_device_test
