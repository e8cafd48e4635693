/*
 * Provides the concrete sources, tracks and streams behind the RTC interfaces, plus the adapter
 * that stands between a video track and each renderer. Streams share ownership of their tracks and
 * tracks of their source, while an adapter refers to its stats delegate only weakly. Lists and
 * settings are guarded by a mutex in each object, and the flags tested on the delivery path are
 * atomics. An adapter must be owned by a shared pointer before it is started, and once stopped it
 * does not resume.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/webrtc/live_objects.h"
#include "platform/webrtc/rtc_media_stream_track.h"

namespace platform::rtc {

// Holds the volume setting and one optional listener for synthetic samples. Two mutexes split the
// work: one guards the fields briefly, the other spans a whole listener call.
class AudioSourceImpl : public RTCAudioSource {
 public:
  RTCSourceState state() const override { return RTCSourceState::Live; }
  double volume() const override;
  void setVolume(double volume) override;
  void setSyntheticSignalListener(SyntheticSignalListener listener) override;
  bool hasSyntheticSignalListener() const;
  void deliverSyntheticSignal(const std::vector<int16_t>& pcm, int sampleRateHz, int channels);

 private:
  // Held while the listener is called: setting another waits for the call to end.
  std::recursive_mutex deliverMutex_;
  // Guards volume_ and listener_, and is not held while the listener runs.
  mutable std::mutex mutex_;
  double volume_ = 1.0;
  SyntheticSignalListener listener_;
  LiveCounted<LiveKind::Source> counted_;
};

// Keeps the requested output format and the latest captured frame. Captures replace one another
// instead of queueing, so a slow reader sees gaps in the count rather than old frames.
class VideoSourceImpl : public RTCVideoSource {
 public:
  RTCSourceState state() const override { return RTCSourceState::Live; }
  void adaptOutputFormatToWidth(int width, int height, int fps) override;
  int outputWidth() const override;
  int outputHeight() const override;
  int outputFps() const override;
  void didCaptureVideoFrame(const RTCVideoFrame& frame) override;
  uint64_t capturedFrameCount() const override;
  RTCVideoFrame lastCapturedFrame() const override;
  CapturedFrame lastCapturedFrameWithCount() const override;

 private:
  mutable std::mutex mutex_;
  int width_ = 640, height_ = 480, fps_ = 30;
  // Goes up by one per capture and is never reset, so comparing two readings tells whether a new
  // frame has come.
  uint64_t capturedFrames_ = 0;
  RTCVideoFrame lastCaptured_;
  LiveCounted<LiveKind::Source> counted_;
};

// Connects one renderer to a track: first-frame event once per adapter, and pause start and
// stop (no frame for 601 ms or more; frames again within 599 ms) checked every 30 ms on the
// "videoPauseMonitorQueue". Time is the installed clock's, so a manual clock drives the checks.
class VideoRendererAdapter : public std::enable_shared_from_this<VideoRendererAdapter> {
 public:
  explicit VideoRendererAdapter(std::shared_ptr<RTCVideoRenderer> renderer);
  // Must follow construction, because the weak self-reference it schedules with is empty until a
  // shared pointer owns the adapter. Call it once: a second call would start a second chain of
  // checks.
  void start();
  void stop();
  void setReceivedVideoStatsDelegate(std::weak_ptr<RTCReceivedVideoStatsDelegate> delegate,
                                     int64_t userId);
  // Does nothing after stop. The delegate and renderer are called on the caller's thread, without
  // mutex_ held.
  void onFrame(const RTCVideoFrame& frame);
  const std::shared_ptr<RTCVideoRenderer>& renderer() const { return renderer_; }
  // The queue that runs every adapter's pause checks.
  static const std::shared_ptr<platform::DispatchQueue>& pauseMonitorQueue();

 private:
  void check();
  void scheduleCheck();
  int64_t nowMs() const;

  std::shared_ptr<RTCVideoRenderer> renderer_;
  // Guards the delegate, the user id, the first-frame flag, the last size and the pause state,
  // which frame delivery and the pause queue both use.
  std::mutex mutex_;
  std::weak_ptr<RTCReceivedVideoStatsDelegate> delegate_;
  int64_t userId_ = 0;
  bool firstFrame_ = false;
  // Size last announced to the renderer, after rotation. Starting from zero makes the first frame
  // of real size trigger setSize.
  int width_ = 0, height_ = 0;
  // Clock reading at construction; frame times are stored as offsets from it.
  int64_t startMs_;
  // Written by frame delivery and read by the pause check without the mutex, hence atomic. Zero
  // makes the check skip its pause test, so no pause is reported before a first frame.
  std::atomic<int32_t> lastFrameMs_{0};
  std::atomic<bool> stopped_{false};
  // Makes each pause give one start and one stop event, although the check runs many times during
  // it.
  bool paused_ = false;
};

// Receives the decoded samples of a remote audio track (worker thread).
class AudioFrameSink {
 public:
  virtual ~AudioFrameSink() = default;
  // `pcm` holds `samplesPerChannel` × `channels` interleaved samples.
  virtual void onAudioFrame(const int16_t* pcm, int samplesPerChannel, int sampleRateHz,
                            int channels) = 0;
};

// Passes decoded samples to its sinks while enabled. The enabled flag and output level are
// atomics, so they can be read without waiting for sinksMutex_.
class AudioTrackImpl : public RTCAudioTrack {
 public:
  AudioTrackImpl(std::string trackId, std::shared_ptr<RTCAudioSource> source)
      : trackId_(std::move(trackId)), source_(std::move(source)) {}
  std::string kind() const override { return kRTCMediaStreamTrackKindAudio; }
  std::string trackId() const override { return trackId_; }
  bool isEnabled() const override { return enabled_.load(); }
  void setIsEnabled(bool enabled) override { enabled_ = enabled; }
  RTCMediaStreamTrackState readyState() const override { return RTCMediaStreamTrackState::Live; }
  std::shared_ptr<RTCAudioSource> source() const override { return source_; }

  // Remote tracks: the level of what was played last (0 to 32767).
  void setOutputLevel(int level) { outputLevel_ = level; }
  int outputLevel() const { return outputLevel_.load(); }
  // Remote tracks: the decoded samples, to whoever listens.
  void addSink(std::shared_ptr<AudioFrameSink> sink);
  // A delivery that has already copied the list can still call the sink once after this returns.
  void removeSink(const std::shared_ptr<AudioFrameSink>& sink);
  void deliverAudio(const std::vector<int16_t>& pcm, int sampleRateHz, int channels);

 private:
  std::string trackId_;
  std::shared_ptr<RTCAudioSource> source_;
  // Tested at the start of each delivery: samples that arrive while it is false are dropped, not
  // kept for later.
  std::atomic<bool> enabled_{true};
  std::atomic<int> outputLevel_{0};
  std::mutex sinksMutex_;
  std::vector<std::shared_ptr<AudioFrameSink>> sinks_;
  LiveCounted<LiveKind::Track> counted_;
};

// Gives each renderer its own adapter, so first-frame, size and pause state are tracked separately
// for each. Destroying the track stops all of its adapters.
class VideoTrackImpl : public RTCVideoTrack {
 public:
  VideoTrackImpl(std::string trackId, std::shared_ptr<RTCVideoSource> source)
      : trackId_(std::move(trackId)), source_(std::move(source)) {}
  ~VideoTrackImpl() override;
  std::string kind() const override { return kRTCMediaStreamTrackKindVideo; }
  std::string trackId() const override { return trackId_; }
  bool isEnabled() const override { return enabled_.load(); }
  void setIsEnabled(bool enabled) override { enabled_ = enabled; }
  RTCMediaStreamTrackState readyState() const override { return RTCMediaStreamTrackState::Live; }
  std::shared_ptr<RTCVideoSource> source() const override { return source_; }
  void addRenderer(std::shared_ptr<RTCVideoRenderer> renderer) override;
  void removeRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer) override;
  void addRendererWithDelegate(std::shared_ptr<RTCVideoRenderer> renderer,
                               std::weak_ptr<RTCReceivedVideoStatsDelegate> statsDelegate,
                               int64_t userId) override;

  // A decoded frame of the remote stream (worker thread).
  void deliverFrame(const RTCVideoFrame& frame);

 private:
  std::string trackId_;
  std::shared_ptr<RTCVideoSource> source_;
  std::atomic<bool> enabled_{true};
  std::mutex mutex_;
  // In order of addition, with at most one adapter per renderer; guarded by mutex_.
  std::vector<std::shared_ptr<VideoRendererAdapter>> adapters_;
  LiveCounted<LiveKind::Track> counted_;
};

// Groups tracks under a fixed id. The getters return copies of the lists, so a caller can iterate
// while another thread adds or removes tracks.
class MediaStreamImpl : public RTCMediaStream {
 public:
  explicit MediaStreamImpl(std::string id) : id_(std::move(id)) {}
  std::string streamId() const override { return id_; }
  std::vector<std::shared_ptr<RTCAudioTrack>> audioTracks() const override;
  std::vector<std::shared_ptr<RTCVideoTrack>> videoTracks() const override;
  void addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track);
  void removeTrack(const std::shared_ptr<RTCMediaStreamTrack>& track);

 private:
  std::string id_;
  mutable std::mutex mutex_;
  // Kept apart from video_ by type. Each track appears at most once, and the stream keeps it alive
  // until removeTrack or its own end.
  std::vector<std::shared_ptr<RTCAudioTrack>> audio_;
  std::vector<std::shared_ptr<RTCVideoTrack>> video_;
};

}  // namespace platform::rtc
