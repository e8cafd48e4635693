#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/rtc_timer_proxy.h"
#include "sdk/capture/video_buffer_graph.h"
#include "sdk/extension/rtc_extension_factory.h"
#include "sdk/model/quelo_rtc_api_audio_record_delegate.h"
#include "sdk/recorder/mp4_writer.h"
#include "sdk/recorder/qrtc_media_record_param.h"
#include "sdk/recorder/qrtc_video_stream_mix_node.h"

class QRTCMediaRecorder;

// The application's view of its recordings. Both methods are optional.
class QRTCMediaRecorderDelegate {
 public:
  virtual ~QRTCMediaRecorderDelegate() = default;
  virtual void qrtcMediaRecorder(QRTCMediaRecorder& recorder, QRTCMediaRecorderState state,
                                 QRTCMediaRecorderError error) {
    (void)recorder, (void)state, (void)error;
  }
  virtual void qrtcMediaRecorder(QRTCMediaRecorder& recorder,
                                 std::shared_ptr<QRTCMediaRecorderInfo> information) {
    (void)recorder, (void)information;
  }
};

// The facade: told which object takes the camera's frames for a recording.
class QRTCMediaRecorderPrivateDelegate {
 public:
  virtual ~QRTCMediaRecorderPrivateDelegate() = default;
  virtual void qrtcMediaRecorder(QRTCMediaRecorder& recorder,
                                 std::shared_ptr<RTCVideoBufferInput> videoRecorderReady) = 0;
};

// Records the local side of a call into an MPEG-4 file: AAC from the tapped PCM and H.264 from
// the camera pipeline, or from the video-process plug-in's mix of all participants. Media
// arrives on the camera and audio threads and is only queued there; a writer thread encodes.
class QRTCMediaRecorder : public RTCVideoBufferInput,
                          public QueloRtcApiAudioRecordDelegate,
                          public std::enable_shared_from_this<QRTCMediaRecorder> {
 public:
  QRTCMediaRecorder() = default;
  ~QRTCMediaRecorder() override;

  void setMediaRecorderDelegate(std::weak_ptr<QRTCMediaRecorderDelegate> delegate);
  void setPrivateDelegate(std::weak_ptr<QRTCMediaRecorderPrivateDelegate> delegate);
  void setMediaRecorderAudioSessionDelegate(
      std::weak_ptr<QRTCMediaRecorderAudioSessionDelegate> delegate);
  void setExtFactory(std::shared_ptr<RTCExtensionFactory> factory);
  // Also the mix node's main user.
  void setLocalUserId(int64_t userId);

  QRTCMediaRecorderError startRecordWithParam(const QRTCMediaRecordParam& param);
  QRTCMediaRecorderError stopRecord();
  // At log-out: stops a recording, or ends the use of the mix plug-in and the progress timer.
  void destroy();
  // Camera frames stop (and resume) while the recorder itself takes them.
  void muteCameraSource(bool mute);
  // The mix node while one mixes remote users, else the recorder.
  std::shared_ptr<RTCVideoBufferInput> videoRecorder() const;

  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                       RTCVideoBufferOutput* fromOutput) override;
  using QueloRtcApiAudioRecordDelegate::onAudioRecord;
  void onAudioRecord(const RTCAudioData& data, int32_t sampleRate, int32_t numOfChannels,
                     int32_t bitDepth, uint64_t timeStamp, uint32_t type) override;

  QRTCMediaRecorderState recorderState() const;
  bool enableVideo() const;
  // Samples the writer's full queue turned away in the current recording.
  uint64_t droppedSampleCount() const;
  // Whether the writer would take a sample of each of its tracks now (true without a writer).
  bool isReadyForMoreMediaData() const;
  // Microseconds of the track of the last sample appended.
  int64_t lastSessionTimeUs() const;

 private:
  enum class Media { Audio, Video };

  void changeState(QRTCMediaRecorderState state, QRTCMediaRecorderError error);
  void notifyState(QRTCMediaRecorderState state, QRTCMediaRecorderError error);
  QRTCMediaRecorderError configureVideoInput(const QRTCMediaRecordParam& param);
  std::shared_ptr<recorder::Mp4Writer> makeWriter(const QRTCMediaRecordParam& param,
                                                  QRTCMediaRecorderError* error);
  void endVideoMix();
  void startProgressTimer(int64_t intervalMs);
  void stopProgressTimer();
  void reportProgress();
  void finishedWriting(const std::shared_ptr<recorder::Mp4Writer>& writer);
  void abandonEmptyRecording(const std::shared_ptr<recorder::Mp4Writer>& writer);
  void resetTimesLocked();
  // Under the lock: whether a sample of this kind may go to the writer now.
  bool acceptsLocked(Media media) const;
  // Under the lock: true, with the state already stopped, when the recording reached its
  // longest duration.
  bool reachedMaxDurationLocked();
  void stopAtMaxDuration();
  std::shared_ptr<QRTCMediaRecorderAudioSessionDelegate> audioSessionDelegate() const;

  mutable std::mutex mutex_;
  std::optional<int64_t> startTimeUs_;
  int64_t lastSessionTimeUs_ = 0;
  std::optional<int64_t> audioStartTimeUs_;
  bool enableVideo_ = true;
  std::weak_ptr<QRTCMediaRecorderDelegate> delegate_;
  std::weak_ptr<QRTCMediaRecorderPrivateDelegate> privateDelegate_;
  std::weak_ptr<QRTCMediaRecorderAudioSessionDelegate> audioSessionDelegate_;
  std::shared_ptr<recorder::Mp4Writer> writer_;
  bool finishing_ = false;
  QRTCMediaRecordParam params_;
  // Only while a mixing recording is configured.
  std::shared_ptr<QRTCVideoStreamMixNode> videoMixNode_;
  int64_t localUserId_ = 0;
  std::shared_ptr<RTCTimerProxy> timer_;
  QRTCMediaRecorderState recorderState_ = QRTCMediaRecorderStateIdle;
  std::shared_ptr<RTCExtensionFactory> extFactory_;
};
