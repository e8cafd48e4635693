#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "sdk/recorder/aac_track_encoder.h"
#include "sdk/recorder/h264_track_encoder.h"
#include "sdk/recorder/mp4_muxer.h"

namespace recorder {

struct VideoSample;
struct AudioSample;

// The encoders and the file of one recording. Used from one thread at a time; only abandon()
// may be called from any thread, to make the rest skip their work.
class Mp4EncodingSession {
 public:
  // None, with a reason, when a track's encoder or the file does not open.
  static std::unique_ptr<Mp4EncodingSession> open(const std::string& path,
                                                  const std::optional<AudioOutputSettings>& audio,
                                                  const std::optional<VideoOutputSettings>& video,
                                                  std::string* error);
  ~Mp4EncodingSession();

  bool writeVideo(const VideoSample& sample, std::string* error);
  bool writeAudio(const AudioSample& sample, std::string* error);
  // Flushes both tracks and finishes the file.
  bool finish(std::string* error);
  // Later calls do nothing, and the unfinished file is removed when the session goes.
  void abandon() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

 private:
  Mp4EncodingSession(std::string path, std::unique_ptr<Mp4Muxer> muxer);
  PacketSink sinkFor(int streamIndex, AVRational timeBase);

  std::string path_;
  std::unique_ptr<Mp4Muxer> muxer_;
  std::unique_ptr<AacTrackEncoder> audio_;
  std::unique_ptr<H264TrackEncoder> video_;
  int audioStream_ = -1;
  int videoStream_ = -1;
  bool finished_ = false;
  std::atomic<bool> abandoned_{false};
};

}  // namespace recorder
