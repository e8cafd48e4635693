#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/rtc_audio_session.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/webrtc/rtc_video_capturer.h"

// The facade's holder of audio-session work and of its camera: it configures the shared audio
// session, follows whether audio is playing or recording, and passes the audio-device and
// audio-session error notifications to the facade's handler.
class QueloRtcRoomMediaDevice : public RTCAudioSessionDelegate {
 public:
  using NotificationHandler = std::function<void(const platform::Notification&)>;
  // Called on the configuration queue with the session once it is configured.
  using ConfigurationCompletion = std::function<void(RTCAudioSession&)>;

  // The error notifications observed: nine of the audio device, then nine of the session
  // configuration.
  static const std::vector<std::string>& audioDeviceErrorNames();
  static const std::vector<std::string>& audioSessionConfigErrorNames();

  QueloRtcRoomMediaDevice() = default;
  ~QueloRtcRoomMediaDevice() override;
  QueloRtcRoomMediaDevice(const QueloRtcRoomMediaDevice&) = delete;
  QueloRtcRoomMediaDevice& operator=(const QueloRtcRoomMediaDevice&) = delete;

  // Keeps the handler and observes the eighteen error notifications on the default centre.
  void configAudioSessionNotificationWithHandler(NotificationHandler handler);
  // Configures the session asynchronously on the configuration queue: play and record, voice
  // chat, mixing with other applications as asked, the sample rate; then the completion, if any.
  // The port override and stereo flag are for the completion to apply.
  void configAudioSessionWithOverride(uint64_t portOverride, bool enableStereo, bool mixWithOthers,
                                      double sampleRate, ConfigurationCompletion completion);
  // True while the loudspeaker is the output.
  bool isSpeakerOn() const;

  std::shared_ptr<QueloCameraController> cameraController() const;
  void setCameraController(std::weak_ptr<QueloCameraController> controller);
  std::shared_ptr<QueloVideoCapturer> cameraCapturer() const;
  void setCameraCapturer(std::weak_ptr<QueloVideoCapturer> capturer);

  // RTCAudioSessionDelegate: audio is enabled while the session plays or records.
  void audioSessionDidStartPlayOrRecord(RTCAudioSession& session) override;
  void audioSessionDidStopPlayOrRecord(RTCAudioSession& session) override;

  // The queue that configures the session, shared by every media device.
  static std::shared_ptr<platform::DispatchQueue> configurationQueue();

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<QueloCameraController> cameraController_;
  std::weak_ptr<QueloVideoCapturer> cameraCapturer_;
  std::shared_ptr<NotificationHandler> handler_;
  std::vector<platform::NotificationCenter::Token> observers_;
};
