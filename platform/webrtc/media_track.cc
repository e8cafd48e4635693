/*
 * Carries media between sources, tracks and the objects that consume it. Decoded video enters a
 * track through deliverFrame and fans out to one adapter per renderer, which reports the first
 * frame, size changes and pauses as well as rendering. Decoded audio goes from deliverAudio to the
 * track's sinks. Receivers are copied under a data mutex and called after it is released, so a
 * callee may call back into the same object. Pause checks form a self-renewing chain of delayed
 * tasks on one shared queue, which ends when the adapter is stopped or destroyed.
 */
#include "platform/webrtc/media_track.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch/clock.h"

namespace platform::rtc {
namespace {
// This is the delay from the end of one check to the next, so a pause is noticed up to about 30 ms
// after its threshold has passed.
constexpr auto kPauseCheckInterval = std::chrono::milliseconds(30);
}  // namespace

double AudioSourceImpl::volume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return volume_;
}
void AudioSourceImpl::setVolume(double volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Out-of-range values are pulled to the nearest bound rather than refused: 12.5 is stored as
  // 10.0 and -1 as 0.0.
  volume_ = std::clamp(volume, 0.0, 10.0);
}
void AudioSourceImpl::setSyntheticSignalListener(SyntheticSignalListener listener) {
  {
    // Waits for a call in progress, so that the listener let go of is not called once this
    // returns; the same thread may set one from inside a call.
    std::lock_guard<std::recursive_mutex> delivering(deliverMutex_);
    // deliverMutex_ is taken before mutex_ here and in deliverSyntheticSignal; reversing the order
    // in one of them could deadlock the two.
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(listener_, listener);
  }
  // What the old listener holds goes away outside the source's locks.
}
bool AudioSourceImpl::hasSyntheticSignalListener() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bool(listener_);
}
void AudioSourceImpl::deliverSyntheticSignal(const std::vector<int16_t>& pcm, int sampleRateHz,
                                             int channels) {
  if (pcm.empty() || channels <= 0) return;
  std::lock_guard<std::recursive_mutex> delivering(deliverMutex_);
  // The copy keeps the callable alive while it runs, even if it replaces itself from inside the
  // call. mutex_ is free by then, so the listener may also read or set the volume.
  SyntheticSignalListener listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
  }
  // The count passed on is per channel: 960 interleaved values in 2 channels are announced as 480
  // samples.
  if (listener) listener(pcm.data(), int(pcm.size()) / channels, sampleRateHz, channels);
}

void VideoSourceImpl::adaptOutputFormatToWidth(int width, int height, int fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each value that is zero or negative leaves its setting as it was. From the defaults, (1280, 0,
  // 240) gives 1280 by 480 at 120 fps.
  if (width > 0) width_ = width;
  if (height > 0) height_ = height;
  if (fps > 0) fps_ = std::min(fps, 120);
}
int VideoSourceImpl::outputWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}
int VideoSourceImpl::outputHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}
int VideoSourceImpl::outputFps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fps_;
}
void VideoSourceImpl::didCaptureVideoFrame(const RTCVideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++capturedFrames_;
  lastCaptured_ = frame;
}
uint64_t VideoSourceImpl::capturedFrameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturedFrames_;
}
RTCVideoFrame VideoSourceImpl::lastCapturedFrame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastCaptured_;
}
RTCVideoSource::CapturedFrame VideoSourceImpl::lastCapturedFrameWithCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both values are read under one lock, so the count belongs to exactly this frame; two separate
  // getter calls could have a capture fall between them.
  return {lastCaptured_, capturedFrames_};
}

VideoRendererAdapter::VideoRendererAdapter(std::shared_ptr<RTCVideoRenderer> renderer)
    : renderer_(std::move(renderer)), startMs_(0) {
  startMs_ = nowMs();
}

const std::shared_ptr<platform::DispatchQueue>& VideoRendererAdapter::pauseMonitorQueue() {
  // The queue pointer is allocated once and deliberately not freed, so the queue outlives static
  // destruction and late checks still find it.
  static const auto* queue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::create("videoPauseMonitorQueue"));
  return *queue;
}

int64_t VideoRendererAdapter::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::Clock::current()->monotonic().time_since_epoch())
      .count();
}

void VideoRendererAdapter::start() { scheduleCheck(); }

void VideoRendererAdapter::scheduleCheck() {
  // The task holds the adapter weakly, so a waiting check does not prolong its life; if the
  // adapter has gone, nothing runs and the chain ends.
  pauseMonitorQueue()->asyncAfter(kPauseCheckInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check();
  });
}

// This only raises a flag and waits for nothing: a frame or check already past its test of the
// flag runs to its end.
void VideoRendererAdapter::stop() { stopped_ = true; }

void VideoRendererAdapter::setReceivedVideoStatsDelegate(
    std::weak_ptr<RTCReceivedVideoStatsDelegate> delegate, int64_t userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
  userId_ = userId;
}

void VideoRendererAdapter::onFrame(const RTCVideoFrame& frame) {
  if (stopped_) return;
  std::shared_ptr<RTCReceivedVideoStatsDelegate> firstFrameDelegate;
  int64_t userId;
  bool sizeChanged = false;
  int w = frame.width, h = frame.height;
  // A quarter turn swaps the sides reported to the renderer: a 640 by 480 frame with Rotation90 is
  // announced as 480 by 640. The frame itself is passed on unchanged.
  if (frame.rotation == RTCVideoRotation::Rotation90 ||
      frame.rotation == RTCVideoRotation::Rotation270)
    std::swap(w, h);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    userId = userId_;
    if (!firstFrame_) {
      // The flag is used up even if no delegate is set, so a delegate installed after the first
      // frame gets no first-frame event.
      firstFrame_ = true;
      firstFrameDelegate = delegate_.lock();
    }
    if (w != width_ || h != height_) {
      width_ = w;
      height_ = h;
      sizeChanged = true;
    }
  }
  if (firstFrameDelegate) firstFrameDelegate->onFirstFrameReceived(userId);
  // 0 means "no frame yet", so a frame in the adapter's first millisecond counts as 1.
  lastFrameMs_ = static_cast<int32_t>(std::max<int64_t>(1, nowMs() - startMs_));
  // The size goes out ahead of the frame that has it, so the renderer can prepare its surface
  // first.
  if (sizeChanged) renderer_->setSize(w, h);
  renderer_->renderFrame(frame);
}

void VideoRendererAdapter::check() {
  if (stopped_) return;
  int32_t last = lastFrameMs_.load();
  if (last != 0) {
    // Both terms count from startMs_. With a start at 1000 and a frame at 1500, last is 500, and a
    // check at 2101 finds a gap of 601 and reports a pause. A gap of exactly 600 changes nothing
    // in either direction.
    int64_t gap = nowMs() - startMs_ - last;
    std::shared_ptr<RTCReceivedVideoStatsDelegate> d;
    int64_t userId;
    bool start = false, stop = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      userId = userId_;
      if (gap >= 601 && !paused_) {
        paused_ = true;
        start = true;
      } else if (gap <= 599 && paused_) {
        paused_ = false;
        stop = true;
      }
      // paused_ has already changed at this point, so an event that finds no living delegate is
      // dropped and not repeated later.
      if (start || stop) d = delegate_.lock();
    }
    if (d && start) d->onVideoPauseStart(userId);
    if (d && stop) d->onVideoPauseStop(userId);
  }
  // Renewal comes last, so checks of one chain never overlap. It also happens before any frame has
  // arrived; only the stopped test above skips it.
  scheduleCheck();
}

VideoTrackImpl::~VideoTrackImpl() {
  // A check running on the queue may still hold an adapter, and the flag keeps it from scheduling
  // another.
  for (auto& a : adapters_) a->stop();
}

void VideoTrackImpl::addRenderer(std::shared_ptr<RTCVideoRenderer> renderer) {
  if (!renderer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Renderers are told apart by pointer, so adding the same one again keeps its existing adapter
  // and frames are not drawn twice.
  for (auto& a : adapters_)
    if (a->renderer() == renderer) return;
  auto adapter = std::make_shared<VideoRendererAdapter>(std::move(renderer));
  adapter->start();
  adapters_.push_back(adapter);
}

void VideoTrackImpl::removeRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = adapters_.begin(); it != adapters_.end(); ++it) {
    if ((*it)->renderer() == renderer) {
      (*it)->stop();
      adapters_.erase(it);
      return;
    }
  }
}

void VideoTrackImpl::addRendererWithDelegate(
    std::shared_ptr<RTCVideoRenderer> renderer,
    std::weak_ptr<RTCReceivedVideoStatsDelegate> statsDelegate, int64_t userId) {
  addRenderer(std::move(renderer));
  std::lock_guard<std::mutex> lock(mutex_);
  if (!adapters_.empty()) adapters_.back()->setReceivedVideoStatsDelegate(statsDelegate, userId);
}

void VideoTrackImpl::deliverFrame(const RTCVideoFrame& frame) {
  // Frames dropped here never reach the adapters, so a track that has shown video and is then
  // disabled for 601 ms is reported as paused.
  if (!enabled_) return;
  std::vector<std::shared_ptr<VideoRendererAdapter>> adapters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Working on a copy lets a renderer add or remove renderers during its callback; one removed
    // meanwhile is skipped because its adapter is already stopped.
    adapters = adapters_;
  }
  for (auto& a : adapters) a->onFrame(frame);
}

void AudioTrackImpl::addSink(std::shared_ptr<AudioFrameSink> sink) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(sinksMutex_);
  // Duplicates are not filtered: a sink added twice gets each block twice, and one removeSink call
  // takes out both entries.
  sinks_.push_back(std::move(sink));
}

void AudioTrackImpl::removeSink(const std::shared_ptr<AudioFrameSink>& sink) {
  std::lock_guard<std::mutex> lock(sinksMutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void AudioTrackImpl::deliverAudio(const std::vector<int16_t>& pcm, int sampleRateHz, int channels) {
  if (!enabled_ || pcm.empty() || channels <= 0) return;
  std::vector<std::shared_ptr<AudioFrameSink>> sinks;
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    sinks = sinks_;
  }
  int samples = int(pcm.size()) / channels;
  for (auto& s : sinks) s->onAudioFrame(pcm.data(), samples, sampleRateHz, channels);
}

std::vector<std::shared_ptr<RTCAudioTrack>> MediaStreamImpl::audioTracks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_;
}
std::vector<std::shared_ptr<RTCVideoTrack>> MediaStreamImpl::videoTracks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_;
}
void MediaStreamImpl::addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cast picks the list by the track's real type; a null track matches neither branch and is
  // ignored.
  if (auto a = std::dynamic_pointer_cast<RTCAudioTrack>(track)) {
    if (std::find(audio_.begin(), audio_.end(), a) == audio_.end()) audio_.push_back(a);
  } else if (auto v = std::dynamic_pointer_cast<RTCVideoTrack>(track)) {
    if (std::find(video_.begin(), video_.end(), v) == video_.end()) video_.push_back(v);
  }
}
void MediaStreamImpl::removeTrack(const std::shared_ptr<RTCMediaStreamTrack>& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The comparison is by object address across pointer types, so only the list that holds the
  // track changes; an unknown track leaves both as they are.
  audio_.erase(std::remove(audio_.begin(), audio_.end(), track), audio_.end());
  video_.erase(std::remove(video_.begin(), video_.end(), track), video_.end());
}

}  // namespace platform::rtc
