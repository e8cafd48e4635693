/*
 * Ties an optional audio and an optional video encoder to one MP4 muxer. Samples go to their
 * encoder, whose packets return through a sink bound to the track's stream index and time base.
 * The output file is kept only if finish succeeds; otherwise the destructor removes it.
 */
#include "sdk/recorder/mp4_encoding_session.h"

#include <filesystem>
#include <system_error>

#include "sdk/recorder/mp4_writer.h"

namespace recorder {

std::unique_ptr<Mp4EncodingSession> Mp4EncodingSession::open(
    const std::string& path, const std::optional<AudioOutputSettings>& audio,
    const std::optional<VideoOutputSettings>& video, std::string* error) {
  auto muxer = Mp4Muxer::create(path, error);
  if (!muxer) return nullptr;
  // Asked first because both encoders need the answer before they open.
  bool globalHeader = muxer->needsGlobalHeader();
  std::unique_ptr<Mp4EncodingSession> session(new Mp4EncodingSession(path, std::move(muxer)));
  if (audio) {
    session->audio_ = AacTrackEncoder::create(*audio, globalHeader, error);
    if (!session->audio_) return nullptr;
    session->audioStream_ = session->muxer_->addStream(session->audio_->codecContext());
  }
  if (video) {
    session->video_ = H264TrackEncoder::create(*video, globalHeader, error);
    if (!session->video_) return nullptr;
    session->videoStream_ = session->muxer_->addStream(session->video_->codecContext());
  }
  if ((audio && session->audioStream_ < 0) || (video && session->videoStream_ < 0)) {
    *error = "cannot add a track";
    return nullptr;
  }
  // Opened only after the tracks are added. Any failure from the session's creation on destroys
  // it, which also removes the file.
  if (!session->muxer_->open(error)) return nullptr;
  return session;
}

Mp4EncodingSession::Mp4EncodingSession(std::string path, std::unique_ptr<Mp4Muxer> muxer)
    : path_(std::move(path)), muxer_(std::move(muxer)) {}

Mp4EncodingSession::~Mp4EncodingSession() {
  if (finished_) return;
  // The muxer is released before its file is removed.
  muxer_.reset();
  // The error_code overload reports failure without throwing, so a missing file does no harm in
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// The sink captures this, so it must not outlive the session; here each one lasts for a single
// encoder call.
PacketSink Mp4EncodingSession::sinkFor(int streamIndex, AVRational timeBase) {
  return [this, streamIndex, timeBase](AVPacket& packet, std::string* error) {
    return muxer_->writePacket(packet, timeBase, streamIndex, error);
  };
}

bool Mp4EncodingSession::writeVideo(const VideoSample& sample, std::string* error) {
  // A sample with no track or no data, or one that comes too late, is ignored and counts as
  // success.
  if (abandoned_ || finished_ || !video_ || !sample.pixelBuffer) return true;
  return video_->encode(*sample.pixelBuffer, sample.presentationUs,
                        sinkFor(videoStream_, video_->timeBase()), error);
}

bool Mp4EncodingSession::writeAudio(const AudioSample& sample, std::string* error) {
  if (abandoned_ || finished_ || !audio_ || !sample.data) return true;
  return audio_->encode(sample.data->data(), sample.data->size(), sample.format,
                        sinkFor(audioStream_, audio_->timeBase()), error);
}

bool Mp4EncodingSession::finish(std::string* error) {
  // This refusal leaves the error text untouched.
  if (abandoned_ || finished_) return false;
  // Both encoders are drained before the muxer finishes, as their last packets still have to be
  // written. An early return leaves finished_ false, so the destructor discards the file.
  if (video_ && !video_->flush(sinkFor(videoStream_, video_->timeBase()), error)) return false;
  if (audio_ && !audio_->flush(sinkFor(audioStream_, audio_->timeBase()), error)) return false;
  if (!muxer_->finish(error)) return false;
  finished_ = true;
  return true;
}

}  // namespace recorder
