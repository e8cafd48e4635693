#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "webrtc/common_video/libav_handles.h"

namespace recorder {

// Receives each encoded packet, its times in the encoder's time base; false (with a reason)
// stops encoding.
using PacketSink = std::function<bool(AVPacket& packet, std::string* error)>;

using CodecContextPtr = libav::ContextPtr;
using FramePtr = libav::FramePtr;
using PacketPtr = libav::PacketPtr;

// What every track encoder needs: the codec's context, a frame and a packet to reuse.
struct EncoderParts {
  CodecContextPtr encoder;
  FramePtr frame;
  PacketPtr packet;
};
// None, with a reason, for a missing codec or when memory runs out.
std::optional<EncoderParts> allocateEncoder(const AVCodec* codec, const char* name,
                                            std::string* error);

// Sends a frame (null to flush) and hands every packet that comes out to the sink. False on an
// encoder error or when the sink refused a packet.
bool encodeAndDrain(AVCodecContext& encoder, const AVFrame* frame, AVPacket& packet,
                    const PacketSink& sink, std::string* error);

}  // namespace recorder
