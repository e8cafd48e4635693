/*
 * Runs a factory's encoder and decoder on threads of their own, with the calling side and the
 * coder thread meeting in a shared State. The encode path holds one frame at a time: submit sets
 * busy, the encoder's callback appends to a list under the mutex, and takeEncoded empties that
 * list. The decode path queues frames up to a limit and hands pictures out from the decoder's
 * callback, while lost or failed frames come back to the caller as a flag. Posted tasks hold the
 * State by shared pointer, so a task still waiting has its coder alive.
 */
#include "platform/webrtc/video_coding_channel.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "webrtc/modules/rtp_rtcp/source/h263_header_bits.h"
#include "webrtc/rtc_base/ascii_case.h"

namespace platform::rtc {
namespace {

// Durations are taken from the steady clock because a wall clock can be set back or forward
// between two readings.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The picture size that an H.263 picture's header names; 0 by 0 when it names none.
std::pair<int, int> h263PictureSize(const std::vector<uint8_t>& picture) {
  webrtc::H263PictureHeader header;
  if (webrtc::H263HeaderBits::ReadPictureHeader(picture.data(), picture.size(), &header) != 0)
    return {0, 0};
  const auto size = webrtc::H263HeaderBits::SourceFormatSize(header.source_format);
  return {size.width, size.height};
}

// Decoded frames a decoder may fall behind by before frames are dropped and a key frame is
// asked for instead.
constexpr int kMaxPendingDecodes = 60;

}  // namespace

// Cuts the value at semicolons and each piece at its first '='. "a=1; b=x=y; c" gives a as "1" and
// b as "x=y", and drops c, which has no '='. A name that comes twice keeps its last value.
RTCVideoCodecInfo codecInfoOf(const std::string& codecName, const std::string& fmtp) {
  RTCVideoCodecInfo info{codecName, {}};
  size_t pos = 0;
  while (pos < fmtp.size()) {
    // Without another semicolon find returns npos, which min turns into the string's end; pos then
    // goes one past it and the loop ends.
    size_t end = std::min(fmtp.find(';', pos), fmtp.size());
    std::string pair = fmtp.substr(pos, end - pos);
    pos = end + 1;
    // For a piece of nothing but spaces the search returns npos, so the whole piece is erased and
    // the check for '=' skips it.
    pair.erase(0, pair.find_first_not_of(' '));
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    info.parameters[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return info;
}

bool supportsCodec(const std::vector<RTCVideoCodecInfo>& infos, const std::string& codecName) {
  return std::any_of(infos.begin(), infos.end(), [&](const RTCVideoCodecInfo& info) {
    return webrtc::EqualsIgnoringAsciiCase(info.name, codecName);
  });
}

// ---- encoding ----

struct VideoEncodeChannel::State {
  std::shared_ptr<RTCVideoEncoder> encoder;
  std::string codecName;
  // On the encoder thread only.
  int width = 0, height = 0;
  // The rates last given to the encoder, kept so that it is told of changes and not of every
  // frame.
  uint32_t bitrateKbit = 0, frameRate = 0;
  // Stays false after a failed start, which makes the next frame try again.
  bool started = false;
  int64_t captureTimeMs = 0, encodeStartMs = 0;
  // Shared with the worker.
  std::mutex mutex;
  std::vector<Output> encoded;
  bool busy = false;

  void encode(const Input& input);
  bool start(const Input& input, uint32_t kbit, uint32_t fps);
};

std::unique_ptr<VideoEncodeChannel> VideoEncodeChannel::create(RTCVideoEncoderFactory& factory,
                                                               const std::string& codecName,
                                                               const std::string& fmtp) {
  if (!supportsCodec(factory.supportedCodecs(), codecName)) return nullptr;
  auto state = std::make_shared<State>();
  state->codecName = codecName;
  state->encoder = factory.createEncoder(codecInfoOf(codecName, fmtp));
  if (!state->encoder) return nullptr;
  // The callback runs inside encode, on the encoder thread, while the state owns the encoder.
  State* target = state.get();
  // The callback gets a plain pointer because a shared one would close a cycle from state to
  // encoder to callback and back, and none of them would be freed.
  state->encoder->setCallback(
      [target](const RTCEncodedImage& image, const RTCCodecSpecificInfoH264&) {
        Output out;
        out.data = *image.buffer;
        out.keyFrame = image.frameType == RTCFrameType::VideoFrameKey;
        out.rtpTimestamp = image.timeStamp;
        out.captureTimeMs = target->captureTimeMs;
        out.qp = image.qp.value_or(-1);
        out.width = image.encodedWidth;
        out.height = image.encodedHeight;
        out.encodeMs = steadyMs() - target->encodeStartMs;
        // The output is filled in before the lock is taken, so the worker waits for no more than
        // the append.
        std::lock_guard<std::mutex> lock(target->mutex);
        target->encoded.push_back(std::move(out));
        return true;
      });
  return std::unique_ptr<VideoEncodeChannel>(new VideoEncodeChannel(std::move(state)));
}

VideoEncodeChannel::VideoEncodeChannel(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_("video encoder") {}

VideoEncodeChannel::~VideoEncodeChannel() = default;

// The busy flag is tested and set under one lock, so two callers cannot both get in. A refused
// input is gone along with its keyFrame wish; a caller that still needs the key frame has to set
// it on a later input.
bool VideoEncodeChannel::submit(Input input) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->busy) return false;
    state_->busy = true;
  }
  thread_.post([state = state_, input = std::move(input)] { state->encode(input); });
  return true;
}

std::vector<VideoEncodeChannel::Output> VideoEncodeChannel::takeEncoded() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::exchange(state_->encoded, {});
}

// Size and rates are recorded even when the start fails; started alone decides whether the next
// frame starts the encoder again.
bool VideoEncodeChannel::State::start(const Input& input, uint32_t kbit, uint32_t fps) {
  RTCVideoEncoderSettings settings;
  settings.name = codecName;
  settings.width = input.frame.width;
  settings.height = input.frame.height;
  settings.startBitrate = settings.maxBitrate = kbit;
  settings.minBitrate = std::min<uint32_t>(kbit, 30);
  settings.maxFramerate = fps;
  started = encoder->startEncodeWithSettings(settings, 1) == kRTCVideoCodecOk;
  width = input.frame.width;
  height = input.frame.height;
  bitrateKbit = kbit;
  frameRate = fps;
  return started;
}

void VideoEncodeChannel::State::encode(const Input& input) {
  // Whole kilobits with a floor of 30: 512500 bit/s becomes 512 and 25000 becomes 30. A change
  // that leaves the kilobit figure the same does not reach the encoder.
  const uint32_t kbit = uint32_t(std::max(input.bitrateBps / 1000, 30));
  const uint32_t fps = uint32_t(std::max(input.frameRate, 1));
  bool keyFrame = input.keyFrame;
  // A first frame or a new size, say 640x480 after 320x240, goes through start and is forced to be
  // a key frame, since the receiver has no picture of that size to predict from.
  if (!started || input.frame.width != width || input.frame.height != height) {
    start(input, kbit, fps);
    keyFrame = true;
  } else if (kbit != bitrateKbit || fps != frameRate) {
    encoder->setBitrate(kbit, fps);
    bitrateKbit = kbit;
    frameRate = fps;
  }
  if (started) {
    // Both times are set ahead of the encode call because the callback reads them while that call
    // runs.
    captureTimeMs = input.frame.captureTimeMs;
    encodeStartMs = steadyMs();
    encoder->encode(input.frame, nullptr,
                    {keyFrame ? RTCFrameType::VideoFrameKey : RTCFrameType::VideoFrameDelta});
  }
  // Cleared last, and also after a failed start, or submit would refuse frames for good.
  std::lock_guard<std::mutex> lock(mutex);
  busy = false;
}

// ---- decoding ----

struct VideoDecodeChannel::State {
  std::shared_ptr<RTCVideoDecoder> decoder;
  bool h263 = false;
  Deliver deliver;
  int64_t captureTimeMs = 0;  // of the frame being decoded (decoder thread)
  // Frames posted and not yet decoded, raised by submit and lowered by the task.
  std::atomic<int> pending{0};
  std::atomic<bool> keyFrameNeeded{false};
  std::atomic<int> width{0}, height{0};
  std::atomic<int64_t> decodeMs{0};

  void decode(const Input& input);
};

std::unique_ptr<VideoDecodeChannel> VideoDecodeChannel::create(RTCVideoDecoderFactory& factory,
                                                               const std::string& codecName,
                                                               Deliver deliver) {
  if (!supportsCodec(factory.supportedCodecs(), codecName)) return nullptr;
  auto state = std::make_shared<State>();
  state->decoder = factory.createDecoder(codecInfoOf(codecName, ""));
  if (!state->decoder) return nullptr;
  state->h263 = webrtc::EqualsIgnoringAsciiCase(codecName, "H263");
  state->deliver = std::move(deliver);
  State* target = state.get();
  // The decoder's frame is const, so a copy takes the capture time of the input last passed to
  // decode.
  state->decoder->setCallback([target](const RTCVideoFrame& decoded) {
    RTCVideoFrame frame = decoded;
    frame.captureTimeMs = target->captureTimeMs;
    target->width = frame.width;
    target->height = frame.height;
    if (target->deliver) target->deliver(frame);
  });
  state->decoder->startDecodeWithNumberOfCores(1);
  return std::unique_ptr<VideoDecodeChannel>(new VideoDecodeChannel(std::move(state)));
}

VideoDecodeChannel::VideoDecodeChannel(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_("video decoder") {}

VideoDecodeChannel::~VideoDecodeChannel() = default;

void VideoDecodeChannel::submit(Input input) {
  // After a dropped frame the deltas that follow would be decoded against a missing reference:
  // nothing goes to the decoder until a key frame, which is asked for until it comes.
  if (awaitingKeyFrame_ && !input.keyFrame) {
    state_->keyFrameNeeded = true;
    return;
  }
  // A key frame is dropped here too: with 60 frames pending the 61st is lost whatever its kind,
  // and the wait for a key frame goes on.
  if (state_->pending.load() >= kMaxPendingDecodes) {
    state_->keyFrameNeeded = true;
    awaitingKeyFrame_ = true;
    return;
  }
  awaitingKeyFrame_ = false;
  // Counted before posting, or a quick task could lower the count first and take it below zero.
  ++state_->pending;
  thread_.post([state = state_, input = std::move(input)] {
    state->decode(input);
    --state->pending;
  });
}

void VideoDecodeChannel::State::decode(const Input& input) {
  RTCEncodedImage image;
  image.buffer = std::make_shared<const std::vector<uint8_t>>(input.data);
  image.timeStamp = input.rtpTimestamp;
  image.frameType = input.keyFrame ? RTCFrameType::VideoFrameKey : RTCFrameType::VideoFrameDelta;
  image.captureTimeMs = input.captureTimeMs;
  // The size of an H.263 picture is read from its own header, and the input's size is not used; an
  // unreadable header gives 0 by 0.
  std::tie(image.encodedWidth, image.encodedHeight) =
      h263 ? h263PictureSize(input.data) : std::pair<int, int>{input.width, input.height};
  captureTimeMs = input.captureTimeMs;
  const int64_t startMs = steadyMs();
  // A failure asks for a key frame but leaves awaitingKeyFrame_ alone, which belongs to the
  // submitting thread. Deltas after a failed frame therefore still reach the decoder, unlike those
  // after a dropped one.
  if (decoder->decode(image, false, nullptr, 0) != kRTCVideoCodecOk) keyFrameNeeded = true;
  decodeMs = steadyMs() - startMs;
}

// Reading and clearing are one atomic step, so a need raised at the same moment is either returned
// now or kept for the next call.
bool VideoDecodeChannel::takeKeyFrameNeed() { return state_->keyFrameNeeded.exchange(false); }
int VideoDecodeChannel::decodedWidth() const { return state_->width.load(); }
int VideoDecodeChannel::decodedHeight() const { return state_->height.load(); }
int64_t VideoDecodeChannel::lastDecodeMs() const { return state_->decodeMs.load(); }

}  // namespace platform::rtc
