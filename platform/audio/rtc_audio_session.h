#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The process's audio session: how the device's audio is routed and shared with other
// applications, and the media engine's switches on captured and played-out audio. This machine
// has no audio hardware, so the session keeps what it is told and reports it back; nothing is
// played or recorded through it.

class RTCAudioSession;

// Which raw-PCM taps the engine hands to the application.
enum RTCAudioFrameType : int64_t {
  RTCAudioFrameTypeRecord = 1000,
  RTCAudioFrameTypePlayout = 1001,
  RTCAudioFrameTypeRecordAndPlayout = 1002,
  RTCAudioFrameTypeRecordPlayoutMix = 1003,
  RTCAudioFrameTypeNone = 1004,
};

// Output port overrides: none, or the loudspeaker ('spkr').
inline constexpr uint64_t kRTCAudioSessionPortOverrideNone = 0;
inline constexpr uint64_t kRTCAudioSessionPortOverrideSpeaker = 1936747378;

inline constexpr const char* kRTCAudioSessionCategoryPlayAndRecord =
    "AVAudioSessionCategoryPlayAndRecord";
inline constexpr const char* kRTCAudioSessionModeVoiceChat = "AVAudioSessionModeVoiceChat";
inline constexpr const char* kRTCAudioSessionPortBuiltInReceiver = "Receiver";
inline constexpr const char* kRTCAudioSessionPortBuiltInSpeaker = "Speaker";

// Events of the shared session. Each does nothing unless overridden; called on the thread that
// raises the event.
class RTCAudioSessionDelegate {
 public:
  virtual ~RTCAudioSessionDelegate() = default;
  virtual void audioSessionDidStartPlayOrRecord(RTCAudioSession& /*session*/) {}
  virtual void audioSessionDidStopPlayOrRecord(RTCAudioSession& /*session*/) {}
  virtual void didAudioPlayPauseStart(RTCAudioSession& /*session*/) {}
  virtual void didAudioPlayPauseStop(RTCAudioSession& /*session*/) {}
};

// The engine's devices fed or drained by an application instead of the platform's audio unit.
class RTCExternalAudioRecordClient {
 public:
  virtual ~RTCExternalAudioRecordClient() = default;
};
class RTCExternalAudioPlayerClient {
 public:
  virtual ~RTCExternalAudioPlayerClient() = default;
};
class RTCExternalAudioRecordDevice {
 public:
  virtual ~RTCExternalAudioRecordDevice() = default;
};
class RTCExternalAudioPlayerDevice {
 public:
  virtual ~RTCExternalAudioPlayerDevice() = default;
};
class RTCExternalAudioProcessDevice {
 public:
  virtual ~RTCExternalAudioProcessDevice() = default;
};

// Supplies the external record and player devices while external audio is on.
class RTCAudioSessionExternalAudioDeleagte {
 public:
  virtual ~RTCAudioSessionExternalAudioDeleagte() = default;
  virtual std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClient> client) = 0;
  virtual std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClient> client) = 0;
};

// Supplies the processor of captured audio.
class RTCAudioSessionExternalAudioProcessDeleagte {
 public:
  virtual ~RTCAudioSessionExternalAudioProcessDeleagte() = default;
  virtual std::shared_ptr<RTCExternalAudioProcessDevice> createExternalProcess() = 0;
};

// The format the engine asks of the session.
struct RTCAudioSessionConfiguration {
  std::string category = kRTCAudioSessionCategoryPlayAndRecord;
  std::string mode = kRTCAudioSessionModeVoiceChat;
  bool mixWithOthers = false;
  double sampleRate = 48000;

  // The configuration the engine applies; setWebRTCConfiguration replaces it.
  static RTCAudioSessionConfiguration webRTCConfiguration();
  static void setWebRTCConfiguration(const RTCAudioSessionConfiguration& configuration);
};

class RTCAudioSession {
 public:
  static RTCAudioSession& sharedInstance();

  // Delegates are held weakly; one that is gone is skipped.
  void addDelegate(std::weak_ptr<RTCAudioSessionDelegate> delegate);
  void removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);

  bool isAudioEnabled() const;
  void setIsAudioEnabled(bool enabled);
  int64_t audioFrameType() const;
  void setAudioFrameType(int64_t type);
  std::shared_ptr<RTCAudioSessionExternalAudioDeleagte> externalAudioDelegate() const;
  void setExternalAudioDelegate(std::weak_ptr<RTCAudioSessionExternalAudioDeleagte> delegate);
  std::shared_ptr<RTCAudioSessionExternalAudioProcessDeleagte> externalAudioProcessDelegate() const;
  void setExternalAudioProcessDelegate(
      std::weak_ptr<RTCAudioSessionExternalAudioProcessDeleagte> delegate);

  bool isAudioSpeakerMute() const;
  void setIsAudioSpeakerMute(bool mute);
  bool disableAudioLocalCapture() const;
  void setDisableAudioLocalCapture(bool disable);
  bool isMicphoneMute() const;
  void setIsMicphoneMute(bool mute);

  // Configuration of the platform session, between lockForConfiguration and
  // unlockForConfiguration.
  void lockForConfiguration();
  void unlockForConfiguration();
  void setConfiguration(const RTCAudioSessionConfiguration& configuration);
  RTCAudioSessionConfiguration configuration() const;
  // False with a reason for an empty mode.
  bool setMode(const std::string& mode, std::string* error);
  std::string mode() const;
  // The loudspeaker or none; false with a reason for any other port.
  bool overrideOutputAudioPort(uint64_t portOverride, std::string* error);
  uint64_t portOverride() const;
  // The port type of the current route's first output.
  std::string currentOutputPortType() const;

  // Restarts the audio unit; counted, as there is no unit to restart.
  void resetAudioUnit();
  int64_t audioUnitResetCount() const;

  // Raise the session's events to its delegates (the engine's audio device calls these).
  void notifyDidStartPlayOrRecord();
  void notifyDidStopPlayOrRecord();
  void notifyPlayPauseStart();
  void notifyPlayPauseStop();

 private:
  RTCAudioSession() = default;
  std::vector<std::shared_ptr<RTCAudioSessionDelegate>> liveDelegates();

  mutable std::mutex mutex_;
  // Held by a configuring caller from lockForConfiguration to unlockForConfiguration.
  std::recursive_mutex configurationLock_;
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates_;
  bool isAudioEnabled_ = true;
  int64_t audioFrameType_ = RTCAudioFrameTypeNone;
  std::weak_ptr<RTCAudioSessionExternalAudioDeleagte> externalAudioDelegate_;
  std::weak_ptr<RTCAudioSessionExternalAudioProcessDeleagte> externalAudioProcessDelegate_;
  bool isAudioSpeakerMute_ = false;
  bool disableAudioLocalCapture_ = false;
  bool isMicphoneMute_ = false;
  RTCAudioSessionConfiguration configuration_;
  uint64_t portOverride_ = kRTCAudioSessionPortOverrideNone;
  int64_t audioUnitResets_ = 0;
};
