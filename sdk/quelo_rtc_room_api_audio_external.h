#pragma once

#include <memory>

#include "platform/audio/rtc_audio_session.h"
#include "sdk/extension/quelo_plugins.h"

// The processor of captured audio that the facade hands to the audio device: the application's
// audio-process extension, held weakly.
class QueloRtcRoomApiAudioExternalProcess : public RTCExternalAudioProcessDevice {
 public:
  QueloRtcRoomApiAudioExternalProcess(std::weak_ptr<QueloRtcAudioProcessManager> manager,
                                      bool enablePlayStereo)
      : audioProcessManager_(std::move(manager)), enablePlayStereo_(enablePlayStereo) {}

  bool enablePlayStereo() const { return enablePlayStereo_; }
  void setEnablePlayStereo(bool enable) { enablePlayStereo_ = enable; }
  std::shared_ptr<QueloRtcAudioProcessManager> audioProcessManager() const {
    return audioProcessManager_.lock();
  }

 private:
  std::weak_ptr<QueloRtcAudioProcessManager> audioProcessManager_;
  bool enablePlayStereo_;
};
