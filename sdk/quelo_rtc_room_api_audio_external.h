#pragma once

#include <memory>
#include <optional>

#include "platform/audio/rtc_audio_session.h"
#include "sdk/extension/quelo_plugins.h"

// The application's own record device. An operation the device does not implement answers
// nothing (std::nullopt), which the SDK takes as a refusal.
class QueloRtcRoomApiAudioExternalRecordDevice {
 public:
  virtual ~QueloRtcRoomApiAudioExternalRecordDevice() = default;
  virtual std::optional<bool> initializeExternalRecordFormat(
      const AudioStreamBasicDescription* /*format*/) {
    return std::nullopt;
  }
  virtual std::optional<bool> uninitializeExternalRecord() { return std::nullopt; }
  virtual std::optional<bool> startExternalRecord() { return std::nullopt; }
  virtual std::optional<bool> stopExternalRecord() { return std::nullopt; }
  // Copies `numFrames` captured frames into the list's buffer and answers 0, or a failure.
  virtual std::optional<OSStatus> onRenderData(uint32_t* /*flags*/, const AudioTimeStamp* /*time*/,
                                               uint32_t /*busNum*/, uint32_t /*numFrames*/,
                                               AudioBufferList* /*ioData*/) {
    return std::nullopt;
  }
};

// The application's own player device; unimplemented operations answer nothing.
class QueloRtcRoomApiAudioExternalPlayerDevice {
 public:
  virtual ~QueloRtcRoomApiAudioExternalPlayerDevice() = default;
  virtual std::optional<bool> initializeExternalPlayerFormat(
      const AudioStreamBasicDescription* /*format*/) {
    return std::nullopt;
  }
  virtual std::optional<bool> uninitializeExternalPlayer() { return std::nullopt; }
  virtual std::optional<bool> startExternalPlayer() { return std::nullopt; }
  virtual std::optional<bool> stopExternalPlayer() { return std::nullopt; }
};

// Makes the application's devices for the engine's record and player clients. The application
// keeps the devices alive; the SDK holds them weakly.
class QueloRtcRoomApiAudioExternalDeviceDelegate {
 public:
  virtual ~QueloRtcRoomApiAudioExternalDeviceDelegate() = default;
  virtual std::shared_ptr<QueloRtcRoomApiAudioExternalRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) = 0;
  virtual std::shared_ptr<QueloRtcRoomApiAudioExternalPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) = 0;
};

// The record device the facade hands to the engine: every call goes to the application's device.
class QueloRtcRoomApiAudioExternalRecord : public RTCExternalAudioRecordDevice {
 public:
  QueloRtcRoomApiAudioExternalRecord(
      const std::shared_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate>& delegate,
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client);

  bool initializeExternalRecordFormat(const AudioStreamBasicDescription* format) override;
  bool uninitializeExternalRecord() override;
  bool startExternalRecord() override;
  bool stopExternalRecord() override;
  OSStatus onRenderData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                        uint32_t numFrames, AudioBufferList* ioData) override;

 private:
  std::weak_ptr<QueloRtcRoomApiAudioExternalRecordDevice> deviceDelegate_;
};

// The player device the facade hands to the engine.
class QueloRtcRoomApiAudioExternalPlayer : public RTCExternalAudioPlayerDevice {
 public:
  QueloRtcRoomApiAudioExternalPlayer(
      const std::shared_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate>& delegate,
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client);

  bool initializeExternalPlayerFormat(const AudioStreamBasicDescription* format) override;
  bool uninitializeExternalPlayer() override;
  bool startExternalPlayer() override;
  bool stopExternalPlayer() override;

 private:
  std::weak_ptr<QueloRtcRoomApiAudioExternalPlayerDevice> deviceDlegate_;
};

// The processor of captured audio that the facade hands to the audio device: the application's
// audio-process extension, held weakly.
class QueloRtcRoomApiAudioExternalProcess : public RTCExternalAudioProcessDevice {
 public:
  explicit QueloRtcRoomApiAudioExternalProcess(std::weak_ptr<QueloRtcAudioProcessManager> manager)
      : audioProcessManager_(std::move(manager)) {}

  bool enablePlayStereo() const { return enablePlayStereo_; }
  void setEnablePlayStereo(bool enable) { enablePlayStereo_ = enable; }
  std::shared_ptr<QueloRtcAudioProcessManager> audioProcessManager() const {
    return audioProcessManager_.lock();
  }

  // Sets the extension up for the format and the audio unit that produces it ('rioc' for
  // stereo playout, else 'vpio').
  bool initializeExternalFormat(const AudioStreamBasicDescription* format) override;
  void processBuffer(const AudioBuffer* buffer, AudioBuffer* toBuffer) override;

 private:
  std::weak_ptr<QueloRtcAudioProcessManager> audioProcessManager_;
  bool enablePlayStereo_ = false;
};
