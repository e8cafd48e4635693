#pragma once

#include <cstdint>

#include "platform/audio/rtc_audio_session.h"

// Receives the raw PCM that the audio session taps. Every method is optional.
class QueloRtcApiAudioRecordDelegate {
 public:
  virtual ~QueloRtcApiAudioRecordDelegate() = default;
  virtual void onAudioRecord(const RTCAudioData& /*data*/, int32_t /*sampleRate*/,
                             int32_t /*numOfChannels*/, int32_t /*bitDepth*/, uint32_t /*type*/) {}
  virtual void onAudioRecord(const RTCAudioData& /*data*/, int32_t /*sampleRate*/,
                             int32_t /*numOfChannels*/, int32_t /*bitDepth*/,
                             uint64_t /*timeStamp*/, uint32_t /*type*/) {}
};

// How the media recorder asks for tapped audio.
class QRTCMediaRecorderAudioSessionDelegate {
 public:
  virtual ~QRTCMediaRecorderAudioSessionDelegate() = default;
  // Captured audio mixed with the remote audio, captured audio only, or none.
  virtual void enableExportAudioRecord(bool enable, bool mixRemote) = 0;
};
