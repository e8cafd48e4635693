#pragma once

#include "platform/webrtc/audio_device_module.h"

namespace webrtc::adm_helpers {

// The voice engine's one-time set-up of its audio device module: the module's Init, then stereo
// playout as the "QRTC.AudioDevice.PlayStereo" field trial asks, as far as the device allows it.
// Failures are logged; the module stays usable in whatever mode it kept.
void Init(platform::rtc::AudioDeviceModule& adm);

}  // namespace webrtc::adm_helpers
