#include "platform/webrtc/video_coding_channel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace platform::rtc;

namespace {

// Records the RTP timestamp of each frame it decodes; decoding waits until the test opens it.
struct DecodeLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<uint32_t> decoded;

  void openGate() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  void waitForDecoded(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return decoded.size() >= count; });
  }
};

class GatedDecoder : public RTCVideoDecoder {
 public:
  explicit GatedDecoder(DecodeLog& log) : log_(log) {}
  void setCallback(RTCVideoDecoderCallback) override {}
  int startDecodeWithNumberOfCores(int) override { return kRTCVideoCodecOk; }
  int decode(const RTCEncodedImage& image, bool, const RTCCodecSpecificInfoH264*,
             int64_t) override {
    std::unique_lock<std::mutex> lock(log_.mutex);
    log_.changed.wait(lock, [&] { return log_.open; });
    log_.decoded.push_back(image.timeStamp);
    log_.changed.notify_all();
    return kRTCVideoCodecOk;
  }
  int releaseDecoder() override { return kRTCVideoCodecOk; }
  std::string implementationName() const override { return "gated"; }

 private:
  DecodeLog& log_;
};

class GatedDecoderFactory : public RTCVideoDecoderFactory {
 public:
  explicit GatedDecoderFactory(DecodeLog& log) : log_(log) {}
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override { return {{"H264", {}}}; }
  std::shared_ptr<RTCVideoDecoder> createDecoder(const RTCVideoCodecInfo&) override {
    return std::make_shared<GatedDecoder>(log_);
  }

 private:
  DecodeLog& log_;
};

VideoDecodeChannel::Input frame(uint32_t timestamp, bool keyFrame) {
  VideoDecodeChannel::Input input;
  input.data = {0, 0, 0, 1, 0x65};
  input.rtpTimestamp = timestamp;
  input.keyFrame = keyFrame;
  return input;
}

// A decoder that falls behind loses a frame; the deltas after it would reference that frame, so
// none reaches the decoder before the next key frame, and a key frame is asked for meanwhile.
TEST(VideoDecodeChannel, AfterADroppedFrameOnlyAKeyFrameIsDecoded) {
  DecodeLog log;
  GatedDecoderFactory factory(log);
  auto channel = VideoDecodeChannel::create(factory, "H264", nullptr);
  ASSERT_TRUE(channel);
  // The decoder holds the first frame, so the backlog fills up until a frame finds no room.
  uint32_t timestamp = 0;
  size_t accepted = 0;
  channel->submit(frame(timestamp++, true));
  ++accepted;
  while (!channel->takeKeyFrameNeed()) {
    ASSERT_LT(accepted, 1000u);
    ++accepted;
    channel->submit(frame(timestamp++, false));
  }
  --accepted;  // the last one was dropped
  const uint32_t dropped = timestamp - 1;
  log.openGate();
  log.waitForDecoded(accepted);

  channel->submit(frame(timestamp++, false));
  EXPECT_TRUE(channel->takeKeyFrameNeed()) << "a refused delta asks for the key frame again";
  const uint32_t key = timestamp++;
  channel->submit(frame(key, true));
  const uint32_t nextDelta = timestamp++;
  channel->submit(frame(nextDelta, false));
  log.waitForDecoded(accepted + 2);
  channel.reset();

  ASSERT_EQ(log.decoded.size(), accepted + 2);
  EXPECT_EQ(log.decoded[accepted - 1], dropped - 1);
  EXPECT_EQ(log.decoded[accepted], key);
  EXPECT_EQ(log.decoded[accepted + 1], nextDelta);
}

}  // namespace
