#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pcm_resampler.h"
#include "platform/audio/rtc_external_audio.h"

// The process's audio session: how the device's audio is routed and shared with other
// applications, and the media engine's switches on captured and played-out audio. This machine
// has no audio hardware, so the session keeps what it is told and reports it back; nothing is
// played or recorded through it.

class RTCAudioSession;

// Which raw-PCM taps the engine hands to the application; any other value turns both off.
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
inline constexpr uint64_t kRTCAudioSessionRouteChangeReasonNewDeviceAvailable = 1;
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

  // Read by the audio device on every callback: silence the captured block, silence the
  // played-out block, stop capturing while playout goes on.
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
  // Whether the calling thread holds the configuration lock.
  bool isLockedForConfiguration() const;
  // Applies the configuration, keeping the activation; or applies it and activates or
  // deactivates the session. False with the reason for a configuration the session cannot take.
  // While external audio is on the application owns the platform session: every form succeeds
  // at once, touching neither the session nor `error`.
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration,
                        RTCAudioSessionError* error);
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active,
                        RTCAudioSessionError* error);
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active,
                        bool shouldSetActive, RTCAudioSessionError* error);
  // Applies the engine's configuration (RTCAudioSessionConfiguration::webRTCConfiguration) and
  // activates the session, remembering its rate and input channels as the record format of the
  // capture tap. Needs the configuration lock; false without an audio input.
  bool configureWebRTCSession(RTCAudioSessionError* error);
  bool unconfigureWebRTCSession(RTCAudioSessionError* error);
  RTCAudioSessionConfiguration configuration() const;
  bool isActive() const;
  // The hardware's current format: the configured one unless the hardware was given its own
  // rate.
  double sampleRate() const;
  // Makes the hardware run at `rate` whatever is configured, as a newly connected device may;
  // 0 lets it follow the configuration again. A change of the rate the session reports reaches
  // the delegates as a route change (a new device).
  void setHardwareSampleRate(double rate);
  int64_t outputNumberOfChannels() const;
  // Whether a microphone is there; the stand-in has none of its own and is told.
  bool isInputAvailable() const;
  void setIsInputAvailable(bool available);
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

  // The audio device's use of the session: between beginWebRTCSession and endWebRTCSession it
  // may play or record (always true here: nothing else holds this machine's audio).
  bool beginWebRTCSession(RTCAudioSessionError* error);
  bool endWebRTCSession(RTCAudioSessionError* error);
  bool isInterrupted() const;
  bool canPlayOrRecord() const;
  double IOBufferDuration() const;
  void notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches);

  // Asks the audio device (a delegate) to restart its audio unit; counted. Always true.
  bool resetAudioUnit();
  int64_t audioUnitResetCount() const;

  // Raise the session's events to its delegates (the engine's audio device calls these).
  void notifyDidStartPlayOrRecord();
  void notifyDidStopPlayOrRecord();
  void notifyPlayPauseStart();
  void notifyPlayPauseStop();

  // Raw-audio taps, called by the audio device for each captured and each played-out block of
  // interleaved 16-bit PCM (`dataSize` in bytes, `bitDepth` in bytes per sample). What reaches
  // the delegates depends on audioFrameType: captured audio in the record format, played-out
  // audio, or 1024-sample blocks of captured audio mixed with played-out audio (those on the
  // main queue, the others on the calling thread).
  void getRecordedData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                       uint32_t numOfChannels, uint32_t bitDepth, uint64_t timeStamp);
  void getPlayoutData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                      uint32_t numOfChannels, uint32_t bitDepth);
  // Empties what the mixing tap has gathered, so a mix never joins audio from before a restart.
  void resetRecording();
  // Sends a tapped block to every delegate; the time-stamped form too when `timeStamp` is not 0.
  void callbackAudioData(const RTCAudioData& data, int32_t sampleRate, int32_t numOfChannels,
                         int32_t bitDepth, uint64_t timeStamp, int32_t audioType);
  // Mixes two blocks sample by sample, keeping the sum inside 16 bits by taking off (or, both
  // negative, adding) their product; nothing for a count of 0 or less.
  static void mixAudioWithBuffer1(const int16_t* buffer1, const int16_t* buffer2,
                                  int16_t* mixedBuffer, int32_t sampleNums);
  // The mixed tap's buffers: samples are appended, at most 200 ms of the hardware's rate and
  // output channels kept (the oldest dropped); a fetch takes the oldest `size` samples or, with
  // fewer there or no destination, nothing. Reset empties a buffer and keeps its storage.
  void appendBufferData(std::vector<int16_t>& buffer, const int16_t* data, uint64_t size) const;
  static bool fetchBufferData(std::vector<int16_t>& buffer, int16_t* data, uint64_t size);
  static bool enoughBufferData(const std::vector<int16_t>& buffer, uint64_t size);
  static void resetBufferData(std::vector<int16_t>& buffer);
  // Samples waiting in the mixed tap's record and playout buffers.
  size_t recordBufferSize() const;
  size_t playoutBufferSize() const;
  // The format captured audio is delivered in; 0 until configureWebRTCSession stored it.
  uint32_t recordSample() const;
  uint32_t recordChannel() const;

 private:
  struct TappedBlock {
    RTCAudioData data;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
  };

  RTCAudioSession() = default;
  std::vector<std::shared_ptr<RTCAudioSessionDelegate>> liveDelegates();
  RTCAudioSessionRouteDescription routeFor(uint64_t portOverride) const;
  void applyActivation(bool active);
  bool refuseWithoutConfigurationLock(RTCAudioSessionError* error) const;
  std::optional<TappedBlock> inRecordFormat(const int16_t* data, size_t samples,
                                            uint32_t sampleRate, uint32_t channels);
  std::optional<RTCAudioData> nextMixedBlock(const int16_t* data, size_t samples);

  mutable std::mutex mutex_;
  // Held by a configuring caller from lockForConfiguration to unlockForConfiguration.
  std::recursive_mutex configurationLock_;
  std::atomic<std::thread::id> configurationOwner_{};
  int configurationDepth_ = 0;
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates_;
  bool isAudioEnabled_ = true;
  std::atomic<int64_t> audioFrameType_{RTCAudioFrameTypeNone};
  std::weak_ptr<RTCAudioSessionExternalAudioDeleagte> externalAudioDelegate_;
  std::weak_ptr<RTCAudioSessionExternalAudioProcessDeleagte> externalAudioProcessDelegate_;
  std::atomic<bool> isAudioSpeakerMute_{false};
  std::atomic<bool> disableAudioLocalCapture_{false};
  std::atomic<bool> isMicphoneMute_{false};
  RTCAudioSessionConfiguration configuration_;
  double hardwareSampleRate_ = 0;
  uint64_t portOverride_ = kRTCAudioSessionPortOverrideNone;
  bool isActive_ = false;
  int64_t audioUnitResets_ = 0;
  bool isInputAvailable_ = true;
  std::atomic<uint32_t> recordSample_{0};
  std::atomic<uint32_t> recordChannel_{0};

  // The taps' state, used by the audio threads.
  mutable std::mutex tapMutex_;
  std::vector<int16_t> recordBuffer_;
  std::vector<int16_t> playoutBuffer_;
  std::vector<int16_t> recordBufferResample_;
  PcmResampler pushResamplerRecord_;
};
