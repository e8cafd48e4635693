#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/rtc_media_stream_track.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec.h"

namespace platform::rtc {

// The codec info to make a coder of a negotiated codec with: the name and the format
// parameters of its "a=fmtp" value.
RTCVideoCodecInfo codecInfoOf(const std::string& codecName, const std::string& fmtp);

// Whether a factory makes coders of the codec.
bool supportsCodec(const std::vector<RTCVideoCodecInfo>& infos, const std::string& codecName);

// Encodes one send stream's frames on a thread of its own, so that encoding never holds up the
// worker. The worker hands in a frame when one is due and takes out what was encoded since.
class VideoEncodeChannel {
 public:
  struct Input {
    RTCVideoFrame frame;  // with its pixels, RTP timestamp and capture time
    bool keyFrame = false;
    int bitrateBps = 0;
    int frameRate = 0;
  };
  struct Output {
    std::vector<uint8_t> data;
    bool keyFrame = false;
    uint32_t rtpTimestamp = 0;
    int64_t captureTimeMs = 0;
    int qp = -1;
    int width = 0, height = 0;
    int64_t encodeMs = 0;
  };

  // None when the factory has no encoder of the codec.
  static std::unique_ptr<VideoEncodeChannel> create(RTCVideoEncoderFactory& factory,
                                                    const std::string& codecName,
                                                    const std::string& fmtp);
  ~VideoEncodeChannel();

  // False, and the frame is not encoded, while the previous one is still being encoded.
  bool submit(Input input);
  std::vector<Output> takeEncoded();

 private:
  struct State;
  explicit VideoEncodeChannel(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  EngineThread thread_;
};

// Decodes one receive stream's frames on a thread of its own and hands the decoded frames to
// `deliver` there.
class VideoDecodeChannel {
 public:
  struct Input {
    std::vector<uint8_t> data;
    uint32_t rtpTimestamp = 0;
    int width = 0, height = 0;  // as the payload format read them, 0 when it did not
    bool keyFrame = false;
    int64_t captureTimeMs = 0;
  };
  using Deliver = std::function<void(const RTCVideoFrame&)>;

  static std::unique_ptr<VideoDecodeChannel> create(RTCVideoDecoderFactory& factory,
                                                    const std::string& codecName, Deliver deliver);
  ~VideoDecodeChannel();

  // Called from one thread at a time. A frame the decoder has no room for is dropped, and so is
  // every frame after it up to the next key frame.
  void submit(Input input);
  // A frame failed to decode or was dropped since the last call: the stream needs a key frame.
  bool takeKeyFrameNeed();
  // The size of the last decoded picture; 0 before one.
  int decodedWidth() const;
  int decodedHeight() const;
  int64_t lastDecodeMs() const;

 private:
  struct State;
  explicit VideoDecodeChannel(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  bool awaitingKeyFrame_ = false;  // a frame was dropped (submitting thread)
  EngineThread thread_;
};

}  // namespace platform::rtc
