#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace recorder {

// An MPEG-4 file being written: its streams, header, interleaved packets and trailer.
class Mp4Muxer {
 public:
  // None, with a reason, when no file can be written at the path (a directory, say).
  static std::unique_ptr<Mp4Muxer> create(const std::string& path, std::string* error);
  ~Mp4Muxer();
  Mp4Muxer(const Mp4Muxer&) = delete;
  Mp4Muxer& operator=(const Mp4Muxer&) = delete;

  // Whether encoders must put their parameter sets in the stream's header.
  bool needsGlobalHeader() const;
  // The index of a new stream carrying what the encoder makes; -1 on failure.
  int addStream(const AVCodecContext& encoder);
  // Opens the file and writes its header.
  bool open(std::string* error);
  // Takes the packet's data; its times are in `timeBase`.
  bool writePacket(AVPacket& packet, AVRational timeBase, int streamIndex, std::string* error);
  // Writes the trailer and closes the file.
  bool finish(std::string* error);

 private:
  Mp4Muxer(AVFormatContext* context, std::string path);
  void close();

  AVFormatContext* context_;
  std::string path_;
  bool headerWritten_ = false;
};

// FFmpeg's text for an error code.
std::string ffmpegErrorText(int code);

}  // namespace recorder
