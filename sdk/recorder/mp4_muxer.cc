/*
 * Carries one FFmpeg output context through the life of an MP4 file. create() allocates the
 * context without opening anything, addStream() describes each track, open() creates the file and
 * writes the header from those streams, writePacket() interleaves the tracks, and finish() writes
 * the trailer. headerWritten_ is true only between open() and finish() and gates both packets and
 * trailer. The destructor releases whatever is left at any stage.
 */
#include "sdk/recorder/mp4_muxer.h"

#include <filesystem>
#include <system_error>

namespace recorder {

std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::unique_ptr<Mp4Muxer> Mp4Muxer::create(const std::string& path, std::string* error) {
  std::error_code ignored;
  if (path.empty() || std::filesystem::is_directory(path, ignored)) {
    *error = "not a file path: " + path;
    return nullptr;
  }
  AVFormatContext* context = nullptr;
  int result = avformat_alloc_output_context2(&context, nullptr, "mp4", path.c_str());
  if (result < 0 || !context) {
    *error = ffmpegErrorText(result);
    return nullptr;
  }
  return std::unique_ptr<Mp4Muxer>(new Mp4Muxer(context, path));
}

Mp4Muxer::Mp4Muxer(AVFormatContext* context, std::string path)
    : context_(context), path_(std::move(path)) {}

Mp4Muxer::~Mp4Muxer() { close(); }

void Mp4Muxer::close() {
  if (!context_) return;
  // Null after finish(); still open here when the header failed or finish() never ran.
  if (context_->pb) avio_closep(&context_->pb);
  avformat_free_context(context_);
  context_ = nullptr;
}

bool Mp4Muxer::needsGlobalHeader() const { return context_->oformat->flags & AVFMT_GLOBALHEADER; }

int Mp4Muxer::addStream(const AVCodecContext& encoder) {
  AVStream* stream = avformat_new_stream(context_, nullptr);
  if (!stream) return -1;
  if (avcodec_parameters_from_context(stream->codecpar, &encoder) < 0) return -1;
  stream->time_base = encoder.time_base;
  return stream->index;
}

bool Mp4Muxer::open(std::string* error) {
  int result = avio_open(&context_->pb, path_.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) {
    *error = "cannot open " + path_ + ": " + ffmpegErrorText(result);
    return false;
  }
  // The muxer may change a stream's time_base here, so writePacket() reads it from the stream.
  result = avformat_write_header(context_, nullptr);
  if (result < 0) {
    *error = "cannot write the header: " + ffmpegErrorText(result);
    return false;
  }
  headerWritten_ = true;
  return true;
}

bool Mp4Muxer::writePacket(AVPacket& packet, AVRational timeBase, int streamIndex,
                           std::string* error) {
  if (!headerWritten_ || streamIndex < 0 || unsigned(streamIndex) >= context_->nb_streams) {
    // av_interleaved_write_frame takes the packet's reference even when it fails, so this early
    // return drops it too and the caller is left with a blank packet either way.
    av_packet_unref(&packet);
    *error = "no such stream";
    return false;
  }
  packet.stream_index = streamIndex;
  // With an encoder base of 1/30 and a stream base of 1/15360, a pts of 3 becomes 1536.
  av_packet_rescale_ts(&packet, timeBase, context_->streams[streamIndex]->time_base);
  int result = av_interleaved_write_frame(context_, &packet);
  if (result < 0) {
    *error = "cannot write a packet: " + ffmpegErrorText(result);
    return false;
  }
  return true;
}

bool Mp4Muxer::finish(std::string* error) {
  if (!headerWritten_) {
    *error = "the file was never opened";
    return false;
  }
  int result = av_write_trailer(context_);
  headerWritten_ = false;
  // Closing flushes buffered bytes, so a write error may show only here.
  int closed = avio_closep(&context_->pb);
  if (result < 0 || closed < 0) {
    *error = "cannot finish the file: " + ffmpegErrorText(result < 0 ? result : closed);
    return false;
  }
  return true;
}

}  // namespace recorder
