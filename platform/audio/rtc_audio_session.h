#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/rtc_external_audio.h"

// The process's audio session: how the device's audio is routed and shared with other
// applications, and the media engine's switches on captured and played-out audio. This machine
// has no audio hardware, so the session keeps what it is told and reports it back; nothing is
// played or recorded through it.

class RTCAudioSession;
class PcmResampler;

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
inline constexpr const char* kRTCAudioSessionModeDefault = "AVAudioSessionModeDefault";
inline constexpr const char* kRTCAudioSessionPortBuiltInMic = "MicrophoneBuiltIn";
inline constexpr const char* kRTCAudioSessionPortBuiltInReceiver = "Receiver";
inline constexpr const char* kRTCAudioSessionPortBuiltInSpeaker = "Speaker";

// Category options.
inline constexpr uint64_t kRTCAudioSessionCategoryOptionMixWithOthers = 0x1;
inline constexpr uint64_t kRTCAudioSessionCategoryOptionAllowBluetooth = 0x4;
inline constexpr uint64_t kRTCAudioSessionCategoryOptionDefaultToSpeaker = 0x8;
inline constexpr uint64_t kRTCAudioSessionCategoryOptionAllowBluetoothA2DP = 0x20;

// Why the route changed.
inline constexpr uint64_t kRTCAudioSessionRouteChangeReasonCategoryChange = 3;
inline constexpr uint64_t kRTCAudioSessionRouteChangeReasonOverride = 4;

// One input or output of a route.
struct RTCAudioSessionPortDescription {
  std::string portType;
  std::string portName;
  // The name of the port's selected data source, if it has one.
  std::optional<std::string> selectedDataSourceName;
};

// The inputs and outputs that audio goes through.
struct RTCAudioSessionRouteDescription {
  std::vector<RTCAudioSessionPortDescription> inputs;
  std::vector<RTCAudioSessionPortDescription> outputs;
};

// Why the session refused a request.
struct RTCAudioSessionError {
  std::string localizedDescription;
  std::string localizedFailureReason;
};

// A block of raw interleaved 16-bit PCM handed to the session's delegates; delegates that pass
// it on pass this same object.
using RTCAudioData = std::shared_ptr<const std::vector<uint8_t>>;

// Events of the shared session. Each does nothing unless overridden; called on the thread that
// raises the event.
class RTCAudioSessionDelegate {
 public:
  virtual ~RTCAudioSessionDelegate() = default;
  virtual void audioSessionDidResetAudioUnit(RTCAudioSession& /*session*/) {}
  virtual void audioSessionDidBeginInterruption(RTCAudioSession& /*session*/) {}
  virtual void audioSessionDidEndInterruption(RTCAudioSession& /*session*/,
                                              bool /*shouldResumeSession*/) {}
  virtual void audioSessionDidChangeRoute(RTCAudioSession& /*session*/, uint64_t /*reason*/,
                                          const RTCAudioSessionRouteDescription& /*previous*/) {}
  virtual void audioSessionMediaServerTerminated(RTCAudioSession& /*session*/) {}
  virtual void audioSessionMediaServerReset(RTCAudioSession& /*session*/) {}
  virtual void audioSessionDidStartPlayOrRecord(RTCAudioSession& /*session*/) {}
  virtual void audioSessionDidStopPlayOrRecord(RTCAudioSession& /*session*/) {}
  virtual void audioSessionDidChangeOutputVolume(RTCAudioSession& /*session*/, float /*volume*/) {}
  virtual void audioSessionDidDetectPlayoutGlitch(RTCAudioSession& /*session*/,
                                                  int64_t /*totalNumberOfGlitches*/) {}
  virtual void audioSessionDidActivate(RTCAudioSession& /*session*/) {}
  virtual void audioSessionDidDeactivate(RTCAudioSession& /*session*/) {}
  // Tapped PCM; the second form carries the capture time in wall-clock milliseconds and is sent
  // only when that time is not 0.
  virtual void audioSessionGetAudioData(RTCAudioSession& /*session*/, const RTCAudioData& /*data*/,
                                        int32_t /*sampleRate*/, int32_t /*numOfChannels*/,
                                        int32_t /*bitDepth*/, int32_t /*audioType*/) {}
  virtual void audioSessionGetAudioData(RTCAudioSession& /*session*/, const RTCAudioData& /*data*/,
                                        int32_t /*sampleRate*/, int32_t /*numOfChannels*/,
                                        int32_t /*bitDepth*/, uint64_t /*timeStamp*/,
                                        int32_t /*audioType*/) {}
  virtual void didAudioPlayPauseStart(RTCAudioSession& /*session*/) {}
  virtual void didAudioPlayPauseStop(RTCAudioSession& /*session*/) {}
};

// Supplies the external record and player devices while external audio is on.
class RTCAudioSessionExternalAudioDeleagte {
 public:
  virtual ~RTCAudioSessionExternalAudioDeleagte() = default;
  virtual std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) = 0;
  virtual std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) = 0;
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
  uint64_t categoryOptions = kRTCAudioSessionCategoryOptionAllowBluetooth;
  std::string mode = kRTCAudioSessionModeVoiceChat;
  double sampleRate = 48000;
  // Seconds of audio per I/O callback.
  double ioBufferDuration = 0.02;
  int64_t inputNumberOfChannels = 1;
  int64_t outputNumberOfChannels = 1;

  bool mixWithOthers() const {
    return (categoryOptions & kRTCAudioSessionCategoryOptionMixWithOthers) != 0;
  }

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

  // External audio: the devices come from the delegates above; nothing without a delegate.
  std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client);
  std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client);
  std::shared_ptr<RTCExternalAudioProcessDevice> createExternalProcess();
  bool enableExternalAudio() const;
  bool enableExternalAudioProcess() const;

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
  // Applies the configuration, keeping the activation; or applies it and activates or
  // deactivates the session. False with the reason for a configuration the session cannot take.
  // While external audio is on, both succeed at once and change nothing.
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration,
                        RTCAudioSessionError* error);
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active,
                        RTCAudioSessionError* error);
  RTCAudioSessionConfiguration configuration() const;
  bool isActive() const;
  std::string category() const;
  uint64_t categoryOptions() const;
  // False with a reason for an empty mode.
  bool setMode(const std::string& mode, std::string* error);
  std::string mode() const;
  // The loudspeaker or none; false with a reason for any other port. A change of the output
  // is a route change (reason override) that the delegates hear.
  bool overrideOutputAudioPort(uint64_t portOverride, std::string* error);
  uint64_t portOverride() const;
  // The built-in microphone and the receiver or, overridden, the loudspeaker.
  RTCAudioSessionRouteDescription currentRoute() const;

  // The audio device's use of the session (between beginWebRTCSession and endWebRTCSession):
  // configureWebRTCSession applies the shared WebRTC configuration with activation and keeps
  // its rate and input channel count as the record format; with external audio on, both
  // configuration calls succeed at once and touch nothing. The caller holds the configuration
  // lock.
  bool beginWebRTCSession(RTCAudioSessionError* error);
  bool endWebRTCSession(RTCAudioSessionError* error);
  bool configureWebRTCSession(RTCAudioSessionError* error);
  bool unconfigureWebRTCSession(RTCAudioSessionError* error);
  bool isInterrupted() const;
  bool canPlayOrRecord() const;
  // The rate and I/O duration the hardware runs at: what was configured (this machine's session
  // has no hardware of its own to differ).
  double sampleRate() const;
  double IOBufferDuration() const;
  uint32_t recordSample() const;
  uint32_t recordChannel() const;

  // Raw-PCM taps, called by the audio device per block on its audio threads; what they hand
  // to the delegates follows audioFrameType.
  void getRecordedData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                       uint32_t numOfChannels, uint32_t bitDepth, uint64_t timeStamp);
  void getPlayoutData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                      uint32_t numOfChannels, uint32_t bitDepth);
  // Sends the block to every delegate: the plain form, then, with a time stamp, the stamped one.
  void callbackAudioData(const RTCAudioData& data, int32_t sampleRate, int32_t numOfChannels,
                         int32_t bitDepth, uint64_t timeStamp, int32_t audioType);
  // Empties what the taps keep between blocks (the audio device calls it when recording starts).
  void resetRecording();

  // The mixed tap's buffers: samples are appended, at most 200 ms of the hardware's rate and
  // output channels kept (the oldest dropped); a fetch takes the oldest `size` samples or, with
  // fewer there, nothing.
  void appendBufferData(std::vector<int16_t>& buffer, const int16_t* data, uint64_t size) const;
  static bool fetchBufferData(std::vector<int16_t>& buffer, int16_t* data, uint64_t size);
  static bool enoughBufferData(const std::vector<int16_t>& buffer, uint64_t size);
  static void resetBufferData(std::vector<int16_t>& buffer);
  // Mixes two blocks so that the sum of two loud samples stays within 16 bits.
  static void mixAudioWithBuffer1(const int16_t* buffer1, const int16_t* buffer2,
                                  int16_t* mixedBuffer, int32_t sampleNums);
  // Samples waiting in the mixed tap's record and playout buffers.
  size_t recordBufferSize() const;
  size_t playoutBufferSize() const;
  void notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches);

  // Asks the audio device (a delegate) to restart its audio unit; counted.
  void resetAudioUnit();
  int64_t audioUnitResetCount() const;

  // Raise the session's events to its delegates (the engine's audio device calls these).
  void notifyDidStartPlayOrRecord();
  void notifyDidStopPlayOrRecord();
  void notifyPlayPauseStart();
  void notifyPlayPauseStop();

 private:
  RTCAudioSession();
  ~RTCAudioSession();
  std::vector<std::shared_ptr<RTCAudioSessionDelegate>> liveDelegates();
  RTCAudioSessionRouteDescription routeFor(uint64_t portOverride) const;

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
  bool isActive_ = false;
  uint32_t recordSample_ = 0;
  uint32_t recordChannel_ = 0;
  // The capture tap's conversion to the record format; used on the capturing thread only.
  std::vector<int16_t> recordBufferResample_;
  std::unique_ptr<PcmResampler> pushResamplerRecord_;
  // The mixed tap's buffers, filled by the capture and the playout thread.
  mutable std::mutex tapMutex_;
  std::vector<int16_t> recordBuffer_;
  std::vector<int16_t> playoutBuffer_;
  std::vector<int16_t> mixedBuffer_;
  int64_t audioUnitResets_ = 0;
};
