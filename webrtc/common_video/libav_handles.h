/*
 * Ties the release of codec contexts, frames and packets to unique_ptr. Each deleter passes the
 * address of its own pointer parameter, because the libav free functions take a pointer to the
 * pointer and null it.
 */
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

// Owning handles of libavcodec's objects.
namespace libav {

struct ContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

}  // namespace libav
