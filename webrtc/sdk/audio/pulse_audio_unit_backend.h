#pragma once

#include <memory>
#include <optional>
#include <string>

#include "webrtc/sdk/audio/audio_unit_backend.h"

namespace webrtc {

// Platform audio units on a PulseAudio server: a record stream from the default source and a
// playback stream to the default sink, for the enabled directions, driven by one real-time
// thread per unit in periods of the audio session's I/O buffer duration.
class PulseAudioUnitBackend : public AudioUnitBackend {
 public:
  // `server`: the server to use (as PULSE_SERVER names one); the default server without it.
  explicit PulseAudioUnitBackend(std::optional<std::string> server = std::nullopt)
      : server_(std::move(server)) {}
  std::unique_ptr<PlatformAudioUnit> NewInstance(const AudioComponentDescription& desc,
                                                 OSStatus* status) override;

 private:
  const std::optional<std::string> server_;
};

}  // namespace webrtc
