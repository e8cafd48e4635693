#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "sdk/model/rtc_video_frame.h"
#include "sdk/recorder/aac_track_encoder.h"
#include "sdk/recorder/h264_track_encoder.h"

namespace recorder {

class Mp4EncodingSession;

struct VideoSample {
  std::shared_ptr<RtcPixelBuffer> pixelBuffer;
  int64_t presentationUs = 0;  // from the track's start
};

// Audio runs on from its first sample without gaps, so a chunk carries no time.
struct AudioSample {
  std::shared_ptr<const std::vector<uint8_t>> data;
  PcmFormat format;
};

// Writes an MPEG-4 file with an H.264 and an AAC track on a thread of its own, so that the
// threads that deliver media never encode. Samples wait in a bounded queue per track: while a
// track's queue is full its new samples are dropped and counted, and the caller never waits.
class Mp4Writer : public std::enable_shared_from_this<Mp4Writer> {
 public:
  enum class Status { Unknown, Writing, Completed, Failed, Cancelled };

  // About one second of video and five of audio in 20 ms chunks.
  static constexpr size_t kDefaultVideoQueueCapacity = 30;
  static constexpr size_t kDefaultAudioQueueCapacity = 250;

  // None, with a reason, when no file can be written at the path.
  static std::shared_ptr<Mp4Writer> create(const std::string& path, std::string* error,
                                           size_t videoQueueCapacity = kDefaultVideoQueueCapacity,
                                           size_t audioQueueCapacity = kDefaultAudioQueueCapacity);
  ~Mp4Writer();

  // One input of each kind, before writing starts.
  bool addAudioInput(const AudioOutputSettings& settings);
  bool addVideoInput(const VideoOutputSettings& settings);
  bool hasAudioInput() const;
  bool hasVideoInput() const;

  // Opens the encoders and the file; false, with the reason in error(), when one does not.
  bool startWriting();
  Status status() const;
  std::string error() const;

  bool isReadyForMoreVideo() const { return hasRoom(pendingVideo_, videoCapacity_); }
  bool isReadyForMoreAudio() const { return hasRoom(pendingAudio_, audioCapacity_); }
  // False when the sample was not taken: not writing, or the track's queue is full (dropped).
  bool appendVideo(VideoSample sample);
  bool appendAudio(AudioSample sample);
  uint64_t droppedSampleCount() const { return dropped_; }

  // Encodes what is queued, finishes the file and then calls the completion on the writer's
  // thread, the status Completed or Failed. False, without a completion, when writing never
  // started, was cancelled or is already finishing.
  bool finishWriting(std::function<void()> completion);
  // Stops at once: what is queued is dropped and the unfinished file removed.
  void cancelWriting();

 private:
  Mp4Writer(std::string path, size_t videoQueueCapacity, size_t audioQueueCapacity);
  bool hasRoom(const std::atomic<size_t>& pending, size_t capacity) const {
    return pending.load() < capacity;
  }
  bool admit(std::atomic<size_t>& pending, size_t capacity);
  // Queues the write of one sample, counted in `pending` until it has run.
  bool enqueue(std::atomic<size_t>& pending, size_t capacity,
               std::function<bool(Mp4EncodingSession&, std::string*)> write);
  std::shared_ptr<Mp4EncodingSession> sessionTakingSamples() const;
  void fail(const std::string& error);

  const std::string path_;
  const size_t videoCapacity_;
  const size_t audioCapacity_;
  mutable std::mutex mutex_;
  Status status_ = Status::Unknown;
  bool finishing_ = false;
  std::string error_;
  std::optional<AudioOutputSettings> audioSettings_;
  std::optional<VideoOutputSettings> videoSettings_;
  std::shared_ptr<Mp4EncodingSession> session_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::atomic<size_t> pendingVideo_{0}, pendingAudio_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace recorder
