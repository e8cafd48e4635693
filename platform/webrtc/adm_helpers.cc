/*
 * Sets up an audio device module in order: a failed Init ends the set-up, while a failure in
 * either stereo step is only logged.
 */
#include "platform/webrtc/adm_helpers.h"

#include "platform/log/log.h"
#include "platform/webrtc/field_trial.h"

namespace webrtc::adm_helpers {

using platform::log::Level;
using platform::log::logf;

void Init(platform::rtc::AudioDeviceModule& adm) {
  if (adm.Init() != 0) {
    logf(Level::Error, "Failed to initialize the ADM.");
    return;
  }
  bool available = field_trial::IsEnabledExactly("QRTC.AudioDevice.PlayStereo");
  if (adm.StereoPlayoutIsAvailable(&available) != 0) {
    logf(Level::Error, "Failed to query stereo playout.");
  }
  // Reached even after a failed query, with whatever value `available` holds by then.
  if (adm.SetStereoPlayout(available) != 0) {
    logf(Level::Error, "Failed to set stereo playout mode.");
  }
}

}  // namespace webrtc::adm_helpers
