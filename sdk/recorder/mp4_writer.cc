/*
 * Moves encoding off the threads that deliver media. startWriting() opens a session on the
 * caller's thread; after that each sample becomes a task on queue_, and finishWriting() queues the
 * closing of the file behind them. mutex_ guards the status, the settings and the session pointer,
 * while the per-track pending counts are atomics that bound the queue. Status leaves Unknown once,
 * so a writer serves a single recording.
 */
#include "sdk/recorder/mp4_writer.h"

#include <mutex>

#include "sdk/recorder/mp4_encoding_session.h"

extern "C" {
#include <libavutil/log.h>
}

namespace recorder {

std::shared_ptr<Mp4Writer> Mp4Writer::create(const std::string& path, std::string* error,
                                             size_t videoQueueCapacity, size_t audioQueueCapacity) {
  // FFmpeg's own log would print the encoders' banners and statistics on standard error; its
  // failures reach the recorder's log as error texts instead.
  static std::once_flag quiet;
  // The log level is global to FFmpeg, so this silences it for the whole process, once for all
  // writers.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  // Whether a file can be made is known only once it is opened; a path that can never name
  // one is refused at once.
  if (!Mp4Muxer::create(path, error)) return nullptr;
  return std::shared_ptr<Mp4Writer>(new Mp4Writer(path, videoQueueCapacity, audioQueueCapacity));
}

Mp4Writer::Mp4Writer(std::string path, size_t videoQueueCapacity, size_t audioQueueCapacity)
    : path_(std::move(path)),
      videoCapacity_(videoQueueCapacity),
      audioCapacity_(audioQueueCapacity) {}

Mp4Writer::~Mp4Writer() {
  // Tells a task that is already running to skip its work, so that releasing the queue need not
  // wait for encoding.
  if (session_) session_->abandon();
  // The queue goes first: it drops the tasks that have not started and lets a running one end.
  queue_.reset();
}

bool Mp4Writer::addAudioInput(const AudioOutputSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second input of the same kind is refused and the first one's settings stay.
  if (status_ != Status::Unknown || audioSettings_) return false;
  audioSettings_ = settings;
  return true;
}

bool Mp4Writer::addVideoInput(const VideoOutputSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != Status::Unknown || videoSettings_) return false;
  videoSettings_ = settings;
  return true;
}

bool Mp4Writer::hasAudioInput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioSettings_.has_value();
}

bool Mp4Writer::hasVideoInput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSettings_.has_value();
}

bool Mp4Writer::startWriting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != Status::Unknown) return false;
  std::string error;
  // The mutex is held while the encoders and the file open, so status() and the other locked calls
  // wait until the outcome is known.
  std::shared_ptr<Mp4EncodingSession> session =
      Mp4EncodingSession::open(path_, audioSettings_, videoSettings_, &error);
  if (!session) {
    status_ = Status::Failed;
    error_ = error;
    return false;
  }
  session_ = std::move(session);
  // Set before the status turns Writing: enqueue() uses queue_ without the lock, but only after it
  // has seen Writing under it.
  queue_ = platform::DispatchQueue::create("qrtc.recorder");
  status_ = Status::Writing;
  return true;
}

Mp4Writer::Status Mp4Writer::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::string Mp4Writer::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

std::shared_ptr<Mp4EncodingSession> Mp4Writer::sessionTakingSamples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != Status::Writing || finishing_) return nullptr;
  // The caller gets its own reference, so the session survives cancelWriting() moving session_
  // away.
  return session_;
}

bool Mp4Writer::admit(std::atomic<size_t>& pending, size_t capacity) {
  size_t count = pending.load();
  do {
    if (count >= capacity) {
      ++dropped_;
      return false;
    }
  } while (!pending.compare_exchange_weak(count, count + 1));
  return true;
}

void Mp4Writer::fail(const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps the first error, and leaves a cancelled writer Cancelled.
  if (status_ != Status::Writing) return;
  status_ = Status::Failed;
  error_ = error;
}

bool Mp4Writer::enqueue(std::atomic<size_t>& pending, size_t capacity,
                        std::function<bool(Mp4EncodingSession&, std::string*)> write) {
  std::shared_ptr<Mp4EncodingSession> session = sessionTakingSamples();
  if (!session || !admit(pending, capacity)) return false;
  std::weak_ptr<Mp4Writer> weakSelf = weak_from_this();
  // Queued samples hold the session but not the writer, so they do not keep a released writer
  // alive. `this` and `pending` belong to the writer and are touched only once the weak pointer
  // has locked. The count falls after the write, so the sample being encoded still takes a place.
  queue_->async([weakSelf, session = std::move(session), write = std::move(write), &pending, this] {
    std::string error;
    bool written = write(*session, &error);
    if (auto self = weakSelf.lock()) {
      if (!written) fail(error);
      --pending;
    }
  });
  return true;
}

bool Mp4Writer::appendVideo(VideoSample sample) {
  return enqueue(pendingVideo_, videoCapacity_,
                 [sample = std::move(sample)](Mp4EncodingSession& session, std::string* error) {
                   return session.writeVideo(sample, error);
                 });
}

bool Mp4Writer::appendAudio(AudioSample sample) {
  return enqueue(pendingAudio_, audioCapacity_,
                 [sample = std::move(sample)](Mp4EncodingSession& session, std::string* error) {
                   return session.writeAudio(sample, error);
                 });
}

bool Mp4Writer::finishWriting(std::function<void()> completion) {
  std::shared_ptr<Mp4EncodingSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A writer that failed midway may still finish, so its completion runs; one whose
    // startWriting() failed has no session and is refused.
    if ((status_ != Status::Writing && status_ != Status::Failed) || !session_ || finishing_)
      return false;
    finishing_ = true;
    session = session_;
  }
  queue_->async([self = shared_from_this(), session = std::move(session),
                 completion = std::move(completion)] {
    std::string error;
    bool finished = session->finish(&error);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // A status set earlier stays: after a failed write it is Failed with the first error, and
      // after a cancel during finishing it is Cancelled.
      if (self->status_ == Status::Writing) {
        self->status_ = finished ? Status::Completed : Status::Failed;
        if (!finished) self->error_ = error;
      }
    }
    // Called with mutex_ released, so the completion may ask for status() and error().
    if (completion) completion();
  });
  return true;
}

void Mp4Writer::cancelWriting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != Status::Writing) return;
  status_ = Status::Cancelled;
  // Comes before the queue's last task, so that samples still waiting skip their work.
  session_->abandon();
  // The session, and with it the unfinished file, goes when the last queued task has let it go.
  queue_->async([session = std::move(session_)] {});
}

}  // namespace recorder
