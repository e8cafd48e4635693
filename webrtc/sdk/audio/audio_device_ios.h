#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/pcm_resampler.h"
#include "platform/audio/rtc_audio_session.h"
#include "platform/dispatch/dispatch_queue.h"
#include "webrtc/modules/audio_device/audio_device_buffer.h"
#include "webrtc/modules/audio_device/fine_audio_buffer.h"
#include "webrtc/sdk/audio/audio_unit_imp.h"

namespace webrtc {

// What the audio session tells the audio device; each call only posts a message to the
// device's thread and may come from any thread.
class AudioSessionObserver {
 public:
  virtual ~AudioSessionObserver() = default;
  virtual void OnResetAudioDevice() = 0;
  virtual void OnInterruptionBegin() = 0;
  virtual void OnInterruptionEnd() = 0;
  virtual void OnValidRouteChange() = 0;
  virtual void OnCanPlayOrRecordChange(bool canPlayOrRecord) = 0;
  virtual void OnChangedOutputVolume() = 0;
};

// The session delegate through which the audio session reaches the device.
class RTCNativeAudioSessionDelegateAdapter : public RTCAudioSessionDelegate {
 public:
  explicit RTCNativeAudioSessionDelegateAdapter(AudioSessionObserver* observer)
      : observer_(observer) {}
  // The device is going away: nothing reaches it after this returns.
  void detach();

  void audioSessionDidResetAudioUnit(RTCAudioSession& session) override;
  void audioSessionDidBeginInterruption(RTCAudioSession& session) override;
  void audioSessionDidEndInterruption(RTCAudioSession& session, bool shouldResume) override;
  void audioSessionDidChangeRoute(RTCAudioSession& session, uint64_t reason,
                                  const RTCAudioSessionRouteDescription& previous) override;
  void audioSessionDidChangeOutputVolume(RTCAudioSession& session, float volume) override;

 private:
  template <typename Call>
  void forward(Call call);

  std::mutex mutex_;
  AudioSessionObserver* observer_;
};

// Rate, channels and block sizes of one direction.
struct AudioParameters {
  int sampleRate = 0;
  size_t channels = 1;
  size_t framesPerBuffer = 0;
  size_t framesPer10ms = 0;
};

// Moves 16-bit PCM between an audio unit's real-time callbacks and the audio device buffer.
// Record and playout are initialised, started and stopped separately; the unit runs with only
// the directions in use. The start of recording is deferred by 800 ms. Captured blocks pass the
// microphone mute, an optional external processor and the capture tap; played blocks the
// speaker mute and the playout tap. A monitor tells the audio session when playout callbacks
// stop for more than 200 ms and when they come back.
//
// Every operation runs on the device thread (`thread()`); the audio callbacks run on the unit's
// threads.
class AudioDeviceIOS : public AudioSessionObserver, public VoiceProcessingAudioUnitObserver {
 public:
  static constexpr int kDeferredRecordStartMs = 800;
  static constexpr int kPauseCheckMs = 20;
  static constexpr int kPauseThresholdMs = 200;
  static constexpr int kCaptureOffFeedMs = 40;
  static constexpr uint32_t kCaptureOffFeedFrames = 1024;
  // Playout glitches this soon after a change of the output volume are not counted.
  static constexpr int kGlitchesIgnoredAfterVolumeChangeMs = 2000;

  AudioDeviceIOS(bool bypassVoiceProcessing, std::shared_ptr<platform::DispatchQueue> thread);
  ~AudioDeviceIOS() override;

  void AttachAudioBuffer(AudioDeviceBuffer* buffer);
  int32_t Init();
  int32_t Terminate();
  bool Initialized() const { return initialized_; }
  int32_t InitPlayout();
  bool PlayoutIsInitialized() const { return playout_is_initialized_; }
  int32_t InitRecording();
  bool RecordingIsInitialized() const { return record_is_initialized_; }
  int32_t StartPlayout();
  int32_t StopPlayout();
  bool Playing() const { return playing_.load(std::memory_order_acquire) != 0; }
  int32_t StartRecording();
  int32_t StopRecording();
  bool Recording() const { return recording_.load(std::memory_order_acquire) != 0; }
  int32_t StereoPlayoutIsAvailable(bool* available) const;
  int32_t SetStereoPlayout(bool enable);
  int32_t PlayoutDelay(uint16_t* delayMs) const;
  AudioParameters GetPlayoutAudioParameters() const { return playout_parameters_; }
  AudioParameters GetRecordAudioParameters() const { return record_parameters_; }

  // The current unit's state, or none.
  std::optional<AudioUnitImp::State> UnitState() const;

  // AudioSessionObserver.
  void OnResetAudioDevice() override;
  void OnInterruptionBegin() override;
  void OnInterruptionEnd() override;
  void OnValidRouteChange() override;
  void OnCanPlayOrRecordChange(bool canPlayOrRecord) override;
  void OnChangedOutputVolume() override;

  // VoiceProcessingAudioUnitObserver.
  OSStatus OnDeliverRecordedData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                                 uint32_t numFrames, AudioBufferList* ioData) override;
  OSStatus OnGetPlayoutData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                            uint32_t numFrames, AudioBufferList* ioData) override;

  const std::shared_ptr<platform::DispatchQueue>& thread() const { return thread_; }
  // The queues of the pause monitor, the deferred start and the capture-off feed.
  const std::shared_ptr<platform::DispatchQueue>& pauseMonitorQueue() const {
    return pauseMonitorQueue_;
  }
  const std::shared_ptr<platform::DispatchQueue>& unitStartQueue() const { return unitStartQueue_; }
  const std::shared_ptr<platform::DispatchQueue>& captureOffQueue() const {
    return captureOffQueue_;
  }

 private:
  enum Message {
    kInterruptionBegin,
    kInterruptionEnd,
    kRouteChange,
    kCanPlayOrRecordChange,
    kPlayoutGlitch,
    kOutputVolumeChange,
    kResetAudioDevice
  };

  void post(std::function<void()> task);
  void OnMessage(Message message, bool flag = false);
  bool InitPlayOrRecord();
  void ShutdownPlayOrRecord();
  bool CreateAudioUnit();
  void DestroyAudioUnit();
  void ConfigureAudioSession();
  void UnconfigureAudioSession();
  void SetupAudioBuffersForActiveAudioSession();
  void RebuildAudioBuffers();
  // Hands the playout and record rates and channels to the device buffer; false without one.
  bool ApplyParametersToDeviceBuffer();
  bool RestartUnit();
  void DeferredStartRecording();
  void HandleInterruptionBegin();
  void HandleInterruptionEnd();
  void HandleSampleRateChange();
  void HandleValidRouteChange();
  void HandlePlayoutGlitchDetected();
  void UpdateAudioUnit(bool canPlayOrRecord);
  void EnterCaptureOff();
  void LeaveCaptureOff();
  void StartCaptureOffFeed();
  void StopCaptureOffFeed();
  void RunCaptureOffFeed(uint64_t generation);
  // Runs CheckPlayoutPause on the pause monitor's queue kPauseCheckMs from now.
  void SchedulePauseCheck();
  void CheckPlayoutPause();
  bool ProcessCapturedBlock(AudioBuffer& block, uint32_t flags, uint32_t* tapSize);
  void TapPlayout(const AudioBuffer& buffer, uint32_t frames);
  int64_t NowMs() const;

  const bool bypass_voice_processing_;
  const std::shared_ptr<platform::DispatchQueue> thread_;
  AudioDeviceBuffer* audio_device_buffer_ = nullptr;
  AudioParameters playout_parameters_;
  AudioParameters record_parameters_;
  std::unique_ptr<AudioUnitImp> audio_unit_;
  // The unit the audio callbacks see; cleared before the unit goes.
  std::atomic<AudioUnitImp*> callback_unit_{nullptr};
  std::unique_ptr<FineAudioBuffer> fine_audio_buffer_;
  // The fine buffer is only touched by the audio callbacks while the unit runs: the device thread
  // asks for a reset and the callback does it before its next use of the buffer.
  std::atomic<bool> record_reset_requested_{false};
  std::atomic<bool> playout_reset_requested_{false};
  std::vector<int16_t> record_audio_buffer_;
  std::vector<int16_t> playout_tap_buffer_;
  std::atomic<int32_t> recording_{0};
  std::atomic<int32_t> playing_{0};
  bool record_is_initialized_ = false;
  bool playout_is_initialized_ = false;
  bool initialized_ = false;
  bool audio_is_initialized_ = false;
  bool is_interrupted_ = false;
  const int64_t start_time_ms_;
  std::atomic<int32_t> last_playout_offset_ms_{0};
  std::shared_ptr<platform::DispatchQueue> pauseMonitorQueue_;
  std::shared_ptr<platform::DispatchQueue> unitStartQueue_;
  bool playout_paused_ = false;  // pause-monitor queue only
  std::shared_ptr<RTCNativeAudioSessionDelegateAdapter> audio_session_observer_;
  bool has_configured_session_ = false;
  int64_t num_detected_playout_glitches_ = 0;
  std::atomic<int64_t> last_playout_time_ms_{0};
  // Counted by the playout callback, read and reset on the device thread.
  std::atomic<int64_t> num_playout_callbacks_{0};
  std::optional<int64_t> last_output_volume_change_time_ms_;
  // The capture-off feed runs while its generation is the current one; stopping it from any
  // thread moves the generation on, so a run already posted ends by itself.
  std::atomic<uint64_t> capture_off_generation_{0};
  std::atomic<bool> capture_off_feed_running_{false};
  std::shared_ptr<platform::DispatchQueue> captureOffQueue_;
  std::atomic<int32_t> resample_playout_tap_{0};
  PcmResampler playout_tap_resampler_;
  // Tasks posted to the device's queues hold this weakly and do nothing once it is gone.
  std::shared_ptr<bool> safety_flag_ = std::make_shared<bool>(true);
  const std::weak_ptr<bool> alive_ = safety_flag_;
  std::shared_ptr<RTCExternalAudioProcessDevice> external_process_;
};

}  // namespace webrtc
