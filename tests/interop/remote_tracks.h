#pragma once

#include <memory>
#include <mutex>

#include "platform/webrtc/media_track.h"
#include "tests/platform/webrtc/fixture.h"

namespace interop {

// The track of the first transceiver of `kind` that the recorded connection receives on;
// none until the remote description has made one.
inline std::shared_ptr<RTCMediaStreamTrack> remoteTrack(webrtc_test::Recorder& recorder,
                                                        RTCRtpMediaType kind) {
  std::lock_guard<std::mutex> l(recorder.mutex);
  for (auto& t : recorder.receivingTransceivers)
    if (t->mediaType() == kind) return t->receiver()->track();
  return nullptr;
}
inline std::shared_ptr<platform::rtc::AudioTrackImpl> remoteAudio(webrtc_test::Recorder& recorder) {
  return std::dynamic_pointer_cast<platform::rtc::AudioTrackImpl>(
      remoteTrack(recorder, RTCRtpMediaType::Audio));
}
inline std::shared_ptr<RTCVideoTrack> remoteVideo(webrtc_test::Recorder& recorder) {
  return std::dynamic_pointer_cast<RTCVideoTrack>(remoteTrack(recorder, RTCRtpMediaType::Video));
}

}  // namespace interop
