#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/rtc_audio_session.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/webrtc/rtc_video_capturer.h"
#include "sdk/model/quelo_rtc_api_audio_record_delegate.h"

// The application's listener of audio-session events. Every method is optional.
class QueloRtcRoomApiAudioSessionDelegate {
 public:
  virtual ~QueloRtcRoomApiAudioSessionDelegate() = default;
  virtual void onAudioSessionDidStartPlayOrRecord() {}
  virtual void onAudioSessionDidStopPlayOrRecord() {}
  virtual void onAudioSessionDidBeginInterruption() {}
  virtual void onAudioSessionDidEndInterruption() {}
  virtual void onAudioSessionDidChangeRouteWithReason(
      uint64_t /*reason*/, const RTCAudioSessionRouteDescription& /*previousRoute*/) {}
  virtual void onAudioSessionMediaServerTerminated() {}
  virtual void onAudioSessionMediaServerReset() {}
  virtual void onAudioSessiondidChangeOutputVolume(float /*volume*/) {}
};

// The facade's holder of audio-session work and of its camera: it configures the shared audio
// session, follows its route and events for the application, hands tapped PCM to the record
// delegate, and passes the audio-device and audio-session error notifications to the facade's
// handler.
class QueloRtcRoomMediaDevice : public RTCAudioSessionDelegate,
                                public QRTCMediaRecorderAudioSessionDelegate {
 public:
  using NotificationHandler = std::function<void(const platform::Notification&)>;
  // Called on the configuration queue with the session and, on failure, the reason.
  using ConfigurationCompletion =
      std::function<void(RTCAudioSession&, const RTCAudioSessionError*)>;

  // The error notifications observed: nine of the audio device, then nine of the session
  // configuration.
  static const std::vector<std::string>& audioDeviceErrorNames();
  static const std::vector<std::string>& audioSessionConfigErrorNames();

  QueloRtcRoomMediaDevice() = default;
  ~QueloRtcRoomMediaDevice() override;
  QueloRtcRoomMediaDevice(const QueloRtcRoomMediaDevice&) = delete;
  QueloRtcRoomMediaDevice& operator=(const QueloRtcRoomMediaDevice&) = delete;

  void setAudioSessionDelegate(std::weak_ptr<QueloRtcRoomApiAudioSessionDelegate> delegate);
  void setAudioRecordDelegate(std::weak_ptr<QueloRtcApiAudioRecordDelegate> delegate);

  // Keeps the handler and observes the eighteen error notifications on the default centre.
  void configAudioSessionNotificationWithHandler(NotificationHandler handler);
  // Passes an observed notification to the handler, if one is set.
  void audioSessionNotification(const platform::Notification& notification);
  // Configures the shared session asynchronously on the configuration queue for play and record
  // (stereo: Bluetooth A2DP, default mode, two output channels; else Bluetooth, voice chat, one
  // channel), mixing with other applications and defaulting to the loudspeaker as asked, at the
  // sample rate given; then the completion, if any.
  void configAudioSessionWithOverride(uint64_t portOverride, bool enableStereo, bool mixWithOthers,
                                      double sampleRate, ConfigurationCompletion completion);
  // True while the loudspeaker is the output of the current route.
  bool isSpeakerOn() const;
  // The port type of the first output at the latest route change; none before it.
  std::optional<std::string> audioPortType() const;

  // "{ inputs: A => B outputs: C => D }" with only the sides that changed.
  static std::string audioSessionRouteDescFromRoute(const RTCAudioSessionRouteDescription& from,
                                                    const RTCAudioSessionRouteDescription& to);
  static std::string audioSessionPortDescs(
      const std::vector<RTCAudioSessionPortDescription>& ports);

  // QRTCMediaRecorderAudioSessionDelegate: the session's tap type for the recorder.
  void enableExportAudioRecord(bool enable, bool mixRemote) override;

  std::shared_ptr<QueloCameraController> cameraController() const;
  void setCameraController(std::weak_ptr<QueloCameraController> controller);
  std::shared_ptr<QueloVideoCapturer> cameraCapturer() const;
  void setCameraCapturer(std::weak_ptr<QueloVideoCapturer> capturer);

  // RTCAudioSessionDelegate: forwarded to the application's delegates on the calling thread;
  // audio is enabled while the session plays or records.
  void audioSessionGetAudioData(RTCAudioSession& session, const RTCAudioData& data,
                                int32_t sampleRate, int32_t numOfChannels, int32_t bitDepth,
                                int32_t audioType) override;
  void audioSessionGetAudioData(RTCAudioSession& session, const RTCAudioData& data,
                                int32_t sampleRate, int32_t numOfChannels, int32_t bitDepth,
                                uint64_t timeStamp, int32_t audioType) override;
  void audioSessionDidDetectPlayoutGlitch(RTCAudioSession& session, int64_t total) override;
  void audioSessionDidStartPlayOrRecord(RTCAudioSession& session) override;
  void audioSessionDidStopPlayOrRecord(RTCAudioSession& session) override;
  void audioSessionDidBeginInterruption(RTCAudioSession& session) override;
  void audioSessionDidEndInterruption(RTCAudioSession& session, bool shouldResumeSession) override;
  void audioSessionDidChangeRoute(RTCAudioSession& session, uint64_t reason,
                                  const RTCAudioSessionRouteDescription& previousRoute) override;
  void audioSessionMediaServerTerminated(RTCAudioSession& session) override;
  void audioSessionMediaServerReset(RTCAudioSession& session) override;
  void audioSessionDidChangeOutputVolume(RTCAudioSession& session, float volume) override;
  void audioSessionDidActivate(RTCAudioSession& session) override;
  void audioSessionDidDeactivate(RTCAudioSession& session) override;

  // The queue that configures the session, shared by every media device.
  static std::shared_ptr<platform::DispatchQueue> configurationQueue();

 private:
  std::shared_ptr<QueloRtcRoomApiAudioSessionDelegate> sessionDelegate() const;
  std::shared_ptr<QueloRtcApiAudioRecordDelegate> recordDelegate() const;

  mutable std::mutex mutex_;
  std::weak_ptr<QueloCameraController> cameraController_;
  std::weak_ptr<QueloVideoCapturer> cameraCapturer_;
  std::optional<std::string> audioPortType_;
  std::weak_ptr<QueloRtcRoomApiAudioSessionDelegate> apiAudioSessionDelegate_;
  std::weak_ptr<QueloRtcApiAudioRecordDelegate> apiAudioRecordDelegate_;
  std::shared_ptr<NotificationHandler> handler_;
  std::vector<platform::NotificationCenter::Token> observers_;
};
