#include "platform/webrtc/media_session.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <iterator>
#include <random>
#include <utility>

#include "platform/webrtc/audio_stages.h"
#include "platform/webrtc/qrtc_setting.h"
#include "platform/webrtc/rtp_stages.h"
#include "platform/webrtc/synthetic_picture.h"
#include "platform/webrtc/synthetic_video.h"
#include "platform/webrtc/video_coding_channel.h"
#include "platform/webrtc/video_payload_format.h"
#include "platform/webrtc/voice_engine_transport.h"

namespace platform::rtc {
namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Middle 32 bits of the NTP time of the steady clock (both ends share it in this process).
uint32_t compactNtp(int64_t ms) { return uint32_t((ms * 65536) / 1000); }

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string str(int64_t v) { return std::to_string(v); }

// The codec whose payload format a video stream uses. Codecs without one of their own here go
// as H.264, as they did before the engine had other formats.
webrtc::VideoCodecType payloadFormatOf(const std::string& codecName) {
  switch (auto type = webrtc::PayloadStringToCodecType(codecName)) {
    case webrtc::VideoCodecType::H263:
    case webrtc::VideoCodecType::H265:
      return type;
    default:
      return webrtc::VideoCodecType::H264;
  }
}

int frameRate(OneSecondWindow& frames, int64_t now) { return int(frames.sum(now)); }
int64_t bitrateBps(OneSecondWindow& bytes, int64_t now) { return bytes.sum(now) * 8; }

}  // namespace

// ---- sending ----

// How long a still capturer's last frame waits before it is encoded again.
constexpr int64_t kCaptureRepeatMs = 1000;
// How far back a late tick makes up the synthetic tone's frames.
constexpr int64_t kToneCatchUpMs = 200;

class SendStream {
 public:
  SendStream(SendConfig c, EngineContext& context)
      : config(std::move(c)), videoEncoders(context.videoEncoders) {
    std::random_device rd;
    sequence = uint16_t(rd());
    timestampBase = rd();
    if (config.video) {
      (void)setVideoCodec();  // a new stream has no encoder to retire
    } else {
      setAudioCodec(*context.audioEncoders);
      if (auto voice = context.voiceEngine()) capture = voice->addCapture();
    }
  }

  // The payload format and, when the engine has one for the codec, a real encoder; without one
  // the stream sends synthetic frames shaped like the codec's bit stream. The old encoder is
  // returned for the caller to destroy once it holds no lock: its thread finishes the frame at
  // hand first.
  [[nodiscard]] std::unique_ptr<VideoEncodeChannel> setVideoCodec() {
    videoCodec = payloadFormatOf(config.codecName);
    packetizer = createVideoPacketizer(videoCodec);
    auto old = std::move(encoder);
    if (videoEncoders)
      encoder = VideoEncodeChannel::create(*videoEncoders, config.codecName, config.codec.fmtp);
    keyFrameRequested = true;
    return old;
  }

  // A new encoder for the negotiated codec; none when it cannot be made.
  void setAudioCodec(AudioEncoderFactory& encoders) {
    audio.reset();
    if (auto encoder = encoders.create(config.codec)) {
      negotiatedAudioBps = encoder->bitrateBps();
      audio = std::make_unique<AudioSendChannel>(std::move(encoder));
    }
  }

  SendConfig config;
  std::unique_ptr<AudioSendChannel> audio;
  // What the audio device records, when the factory has one; the synthetic tone otherwise.
  std::shared_ptr<PcmQueue> capture;
  uint64_t capturedSamples = 0;
  std::vector<int16_t> capturedFrame;
  int negotiatedAudioBps = 0;
  webrtc::VideoCodecType videoCodec = webrtc::VideoCodecType::H264;
  std::unique_ptr<VideoPacketizer> packetizer;
  std::shared_ptr<RTCVideoEncoderFactory> videoEncoders;
  std::unique_ptr<VideoEncodeChannel> encoder;
  uint32_t pictureNumber = 0;
  // The source's captured-frame count when the encoder took its captured picture last, and
  // when; 0 when the encoder's last picture was not a captured one.
  uint64_t encodedCapture = 0;
  int64_t encodedCaptureMs = 0;
  int64_t encodeMs = 0;
  Pacer pacer;
  uint16_t sequence;
  uint32_t timestampBase;
  int64_t nextFrameMs = 0;
  int64_t startMs = nowMs();
  int64_t lastSrMs = 0;
  uint64_t packetsSent = 0, bytesSent = 0, framesEncoded = 0, qpSum = 0, plisReceived = 0;
  int64_t packetsLost = 0;
  int jitterReceivedMs = 0;
  int64_t rttMs = 0;
  float lossFraction = 0;
  bool keyFrameRequested = true;
  int64_t lastKeyFrameMs = 0;
  int width = 0, height = 0, fps = 0;
  OneSecondWindow sentFrames, inputFrames;
  OneSecondWindow sentBytes;
  int audioLevel = 0;
  LiveCounted<LiveKind::MediaStream> counted;

  bool active() const {
    for (const auto& e : config.parameters.encodings)
      if (!e.isActive) return false;
    return true;
  }

  int targetBps(int estimateBps) const {
    int cap = config.video ? 1'200'000 : negotiatedAudioBps;
    for (const auto& e : config.parameters.encodings)
      if (e.maxBitrateBps && *e.maxBitrateBps > 0) cap = std::min(cap, *e.maxBitrateBps);
    return config.video ? std::min(cap, estimateBps) : cap;
  }

  RtpPacket basePacket(uint32_t rtpTs) {
    RtpPacket p;
    p.payloadType = uint8_t(config.payloadType);
    p.sequence = sequence++;
    p.timestamp = rtpTs;
    p.ssrc = config.ssrc;
    if (config.extensions.mid > 0)
      p.extensions[config.extensions.mid] =
          std::vector<uint8_t>(config.mid.begin(), config.mid.end());
    return p;
  }

  // Produces the frames due at `now` into the pacer.
  void produce(int64_t now, int estimateBps) {
    if (!active()) {
      nextFrameMs = 0;  // a stream that sends again starts afresh, with nothing to make up
      return;
    }
    if (config.video) {
      auto track = std::dynamic_pointer_cast<VideoTrackImpl>(config.track);
      auto source = track ? track->source() : nullptr;
      if (!source) return;
      int f = source->outputFps();
      for (const auto& e : config.parameters.encodings)
        if (e.maxFramerate && *e.maxFramerate > 0) f = std::min(f, *e.maxFramerate);
      if (f <= 0) f = 15;
      if (nextFrameMs == 0) nextFrameMs = now;
      if (now < nextFrameMs) return;
      nextFrameMs += 1000 / f;
      if (nextFrameMs < now) nextFrameMs = now + 1000 / f;
      fps = f;
      width = source->outputWidth();
      height = source->outputHeight();
      // The capturer's frame went to the encoder already: the due frame waits for a new one,
      // unless a key frame is asked for or the capturer has been still for a second.
      if (encoder && config.track->isEnabled() && encodedCapture != 0 &&
          source->capturedFrameCount() == encodedCapture && !keyFrameRequested &&
          now - encodedCaptureMs < kCaptureRepeatMs)
        return;
      inputFrames.add(now);
      bool key = keyFrameRequested || now - lastKeyFrameMs > 10000;
      keyFrameRequested = false;
      if (key) lastKeyFrameMs = now;
      const uint32_t rtpTimestamp = timestampBase + uint32_t((now - startMs) * 90);
      if (encoder) {
        submitFrame(*source, now, rtpTimestamp, key, targetBps(estimateBps), f);
        return;
      }
      int bytes = std::max(200, targetBps(estimateBps) / 8 / f);
      if (key) bytes *= 3;
      if (!config.track->isEnabled()) bytes = std::min(bytes, 100);  // black frames are small
      SyntheticVideoFrame frame{width, height, key, wallMs(), size_t(bytes)};
      sendEncodedFrame(writeSyntheticVideoFrame(videoCodec, frame), rtpTimestamp);
      ++framesEncoded;
      qpSum += key ? 24 : 30;
      sentFrames.add(now);
    } else {
      produceAudio(now);
    }
  }

  // The source's picture for the encoder: what the capturer handed in last, a picture of its
  // own while no capturer feeds it, black while the track is disabled. `capture` is the
  // source's captured-frame count for a captured picture, 0 for the others.
  std::shared_ptr<RtcPixelBuffer> pictureOf(RTCVideoSource& source, uint64_t& capture) {
    capture = 0;
    if (!config.track->isEnabled()) return RtcMakeNV12Buffer(width, height);
    if (const auto last = source.lastCapturedFrameWithCount(); last.count > 0) {
      auto captured = std::dynamic_pointer_cast<RTCCVPixelBuffer>(last.frame.buffer);
      if (captured && captured->pixelBuffer() && RtcIsCompleteNV12(*captured->pixelBuffer())) {
        capture = last.count;
        return captured->pixelBuffer();
      }
    }
    return drawSyntheticPicture(width, height, pictureNumber++);
  }

  // Hands the due frame to the encoder thread; a frame that finds the encoder still busy with
  // the previous one is skipped, and a key frame asked for waits for the next.
  void submitFrame(RTCVideoSource& source, int64_t now, uint32_t rtpTimestamp, bool key,
                   int bitrateBps, int frameRate) {
    uint64_t capture = 0;
    auto picture = pictureOf(source, capture);
    if (!picture) return;
    VideoEncodeChannel::Input input;
    input.frame.width = picture->width;
    input.frame.height = picture->height;
    input.frame.timeStampNs = now * 1'000'000;
    input.frame.timeStamp = rtpTimestamp;
    input.frame.captureTimeMs = wallMs();
    input.frame.buffer = std::make_shared<RTCCVPixelBuffer>(std::move(picture));
    input.keyFrame = key;
    input.bitrateBps = bitrateBps;
    input.frameRate = frameRate;
    if (encoder->submit(std::move(input))) {
      encodedCapture = capture;
      encodedCaptureMs = now;
    } else if (key)
      keyFrameRequested = true;
  }

  // Sends what the encoder thread finished since the last tick.
  void sendEncoded(int64_t now) {
    if (!encoder) return;
    for (auto& out : encoder->takeEncoded()) {
      std::vector<uint8_t> frame;
      if (videoCodec == webrtc::VideoCodecType::H264) frame = captureTimeSeiNalu(out.captureTimeMs);
      frame.insert(frame.end(), out.data.begin(), out.data.end());
      sendEncodedFrame(frame, out.rtpTimestamp);
      ++framesEncoded;
      if (out.qp >= 0) qpSum += uint64_t(out.qp);
      encodeMs = out.encodeMs;
      sentFrames.add(now);
    }
  }

  // Packetizes one encoded video frame with the send codec's payload format into the pacer.
  void sendEncodedFrame(const std::vector<uint8_t>& encoded, uint32_t rtpTimestamp) {
    if (!packetizer) return;
    for (auto& payload : packetizer->packetize(encoded)) {
      RtpPacket p = basePacket(rtpTimestamp);
      p.marker = payload.marker;
      p.payload = std::move(payload.bytes);
      bytesSent += p.payload.size();
      pacer.enqueue(p.serialize());
    }
  }

  // Encodes the source's frames that are due into the pacer. A late tick makes up the frames
  // it missed, as a microphone's buffer hands over what it gathered during a stall, so that the
  // signal keeps its length; frames older than kToneCatchUpMs are skipped, their time still
  // passing in the timestamps.
  void produceAudio(int64_t now) {
    if (!audio) return;
    if (capture) return produceCapturedAudio();
    const int frameMs = audio->encoder().frameMs();
    if (frameMs <= 0) return;
    if (nextFrameMs == 0) nextFrameMs = now;
    nextFrameMs = std::max(nextFrameMs, now - kToneCatchUpMs);
    for (; nextFrameMs <= now; nextFrameMs += frameMs) produceToneFrame(nextFrameMs);
  }

  void produceToneFrame(int64_t frameAt) {
    auto track = std::dynamic_pointer_cast<AudioTrackImpl>(config.track);
    double volume = track && track->source() ? track->source()->volume() : 1.0;
    if (!config.track->isEnabled()) volume = 0;
    audio->encoder().setBitrateBps(targetBps(0));
    audio->encoder().setPacketLoss(lossFraction);
    std::vector<uint8_t> payload;
    const bool encoded = audio->encodeNext(volume, payload);
    keepSyntheticSignal(track);
    if (!encoded) return;
    sendAudio(timestampBase + uint32_t((frameAt - startMs) * 48), std::move(payload));
  }

  // A frame of the synthetic signal for its source's listener, handed over once the session
  // lock is let go.
  struct HeardSignal {
    std::shared_ptr<AudioSourceImpl> source;
    std::vector<int16_t> pcm;
    int sampleRateHz = 0;
    int channels = 0;
  };
  std::vector<HeardSignal> heardSignals;

  void keepSyntheticSignal(const std::shared_ptr<AudioTrackImpl>& track) {
    auto source = track ? std::dynamic_pointer_cast<AudioSourceImpl>(track->source()) : nullptr;
    if (!source || !source->hasSyntheticSignalListener()) return;
    heardSignals.push_back({std::move(source), audio->lastFrame(), audio->encoder().sampleRateHz(),
                            audio->encoder().channels()});
  }

  // Encodes every whole frame that the audio device has recorded; the RTP time follows the
  // samples, so the device's clock paces the stream.
  void produceCapturedAudio() {
    const size_t frame = size_t(audio->encoder().frameSamples());
    while (capture->pop(frame, capturedFrame)) {
      audio->encoder().setBitrateBps(targetBps(0));
      audio->encoder().setPacketLoss(lossFraction);
      auto track = std::dynamic_pointer_cast<AudioTrackImpl>(config.track);
      double volume = track && track->source() ? track->source()->volume() : 1.0;
      if (!config.track->isEnabled()) volume = 0;
      std::vector<uint8_t> payload;
      const uint32_t ts = timestampBase + uint32_t(capturedSamples);
      capturedSamples += uint64_t(audio->encoder().frameSamples());
      if (audio->encodeFrame(capturedFrame, volume, payload)) sendAudio(ts, std::move(payload));
    }
  }

  void sendAudio(uint32_t rtpTs, std::vector<uint8_t> payload) {
    audioLevel = audio->inputLevel();
    RtpPacket p = basePacket(rtpTs);
    p.payload = std::move(payload);
    if (config.extensions.audioLevel > 0) {
      int dbov = audio->lastDbov();
      p.extensions[config.extensions.audioLevel] = {uint8_t((dbov < 127 ? 0x80 : 0) | dbov)};
    }
    bytesSent += p.payload.size();
    pacer.enqueue(p.serialize());
  }

  std::vector<uint8_t> senderReport(int64_t now) {
    std::vector<uint8_t> sr{0x80, 200, 0, 6};
    put32(sr, config.ssrc);
    put32(sr, uint32_t(now / 1000));
    put32(sr, uint32_t(((now % 1000) << 32) / 1000));
    put32(sr, timestampBase + uint32_t((now - startMs) * (config.video ? 90 : 48)));
    put32(sr, uint32_t(packetsSent));
    put32(sr, uint32_t(bytesSent));
    lastSrMs = now;
    return sr;
  }

  void onReceiverReport(const uint8_t* block, int64_t now) {
    lossFraction = block[4] / 256.0f;
    int32_t cumulative = int32_t((uint32_t(block[5]) << 16) | (uint32_t(block[6]) << 8) | block[7]);
    if (cumulative & 0x800000) cumulative |= int32_t(0xff000000);
    packetsLost = cumulative;
    uint32_t jitter = get32(block + 12);
    jitterReceivedMs = int(jitter / (config.video ? 90 : 48));
    uint32_t lsr = get32(block + 16), dlsr = get32(block + 20);
    if (lsr != 0) {
      // Rounded: the three compact times are each truncated.
      int64_t r = (int64_t(compactNtp(now) - lsr - dlsr) * 1000 + 32768) / 65536;
      if (r >= 0 && r < 60000) rttMs = r;
    }
  }
};

// ---- receiving ----

class ReceiveStream {
 public:
  ReceiveStream(ReceiveConfig c, EngineContext& context)
      : config(std::move(c)), videoDecoders(context.videoDecoders) {
    if (config.video) {
      (void)setVideoCodec();  // a new stream has no decoder to retire
    } else {
      setAudioCodec(*context.audioDecoders);
      if (auto voice = context.voiceEngine()) {
        playout = voice->addPlayout();
      }
    }
  }

  // A fresh depacketizer for the negotiated codec, and a real decoder when the engine has one
  // for it; what was buffered for the old codec goes. The old decoder is returned for the caller
  // to destroy once it holds no lock: its thread may be delivering a frame to the application,
  // which may call back into the session.
  [[nodiscard]] std::unique_ptr<VideoDecodeChannel> setVideoCodec() {
    videoCodec = payloadFormatOf(config.codecName);
    depacketizer = createVideoDepacketizer(videoCodec);
    packets.clear();
    frames.clear();
    auto old = std::move(decoder);
    auto track = std::dynamic_pointer_cast<VideoTrackImpl>(config.track);
    if (videoDecoders && track)
      decoder = VideoDecodeChannel::create(
          *videoDecoders, config.codecName,
          [track](const RTCVideoFrame& frame) { track->deliverFrame(frame); });
    return old;
  }

  // A new decoder for the negotiated codec; none when it cannot be made.
  void setAudioCodec(AudioDecoderFactory& decoders) {
    audio.reset();
    if (auto decoder = decoders.create(config.codec))
      audio = std::make_unique<AudioReceiveChannel>(std::move(decoder));
  }

  ReceiveConfig config;
  std::unique_ptr<AudioReceiveChannel> audio;
  // Where decoded audio is played, when the factory has an audio device.
  std::shared_ptr<PlayoutSource> playout;
  webrtc::VideoCodecType videoCodec = webrtc::VideoCodecType::H264;
  std::unique_ptr<VideoDepacketizer> depacketizer;
  std::shared_ptr<RTCVideoDecoderFactory> videoDecoders;
  // Decodes on a thread of its own and hands the frames to the track from there.
  std::unique_ptr<VideoDecodeChannel> decoder;
  // Samples decoded under the session's lock, handed to the track's sinks after it is released.
  std::vector<int16_t> pcm;
  uint32_t ssrc = 0;  // the media SSRC seen (or announced)
  PacketBuffer packets;
  FrameBuffer frames;
  bool started = false;
  uint16_t baseSeq = 0;
  int64_t cycles = 0;
  uint16_t maxSeq = 0;
  uint64_t received = 0, bytes = 0;
  uint64_t expectedPrior = 0, receivedPrior = 0;
  double jitter = 0;
  int64_t lastTransit = 0;
  bool haveTransit = false;
  uint32_t lastSrCompact = 0;
  int64_t lastSrArrivalMs = 0;
  uint32_t remoteSsrc = 0;
  int width = 0, height = 0;
  OneSecondWindow receivedFrames, decodedFrames;
  OneSecondWindow receivedBytes;
  // Frames decoded under the session's lock, handed to renderers after it is released.
  std::vector<std::pair<std::shared_ptr<VideoTrackImpl>, RTCVideoFrame>> decoded;
  int64_t endToEndMs = -1, assembleMs = 0, interDelayMs = 0, lastFrameMs = 0, interRelMs = 0;
  int64_t renderDelayMs = 0;  // from the frame's last packet to its delivery
  int64_t firstPacketWallMs = 0, firstFrameWallMs = 0;
  FrozenShare frozen;
  int downLevel = -1;
  int lastPliMs = 0;
  bool needKeyFrame = false;
  int audioLevel = 0;
  int64_t lastAudioMs = 0;
  LiveCounted<LiveKind::MediaStream> counted;

  uint64_t extendedMax() const { return uint64_t(cycles) + maxSeq; }
  uint64_t expected() const { return started ? extendedMax() - baseSeq + 1 : 0; }
  int64_t lost() const { return std::max<int64_t>(0, int64_t(expected()) - int64_t(received)); }

  void onPacket(const RtpPacket& p, size_t size, int64_t now) {
    if (config.video && ClearVideoTransportRegistry::Instance().Take(p.ssrc)) {
      // The stream moved to another sender: forget what was buffered and start over.
      packets.clear();
      frames.clear();
      started = false;
    }
    if (ssrc != p.ssrc) {
      ssrc = p.ssrc;
      started = false;
      received = bytes = 0;
      packets.clear();
      frames.clear();
      if (audio) audio->reset();
    }
    if (!started) {
      started = true;
      baseSeq = maxSeq = p.sequence;
      cycles = 0;
      if (!firstPacketWallMs) firstPacketWallMs = wallMs();
    } else {
      uint16_t delta = uint16_t(p.sequence - maxSeq);
      if (delta < 0x8000) {
        if (p.sequence < maxSeq) cycles += 65536;
        maxSeq = p.sequence;
      }
    }
    ++received;
    bytes += size;
    receivedBytes.add(now, int64_t(size));
    int clock = config.video ? 90 : 48;
    int64_t arrival = now * clock;
    int64_t transit = arrival - int64_t(p.timestamp);
    if (haveTransit) {
      double d = double(std::llabs(transit - lastTransit));
      jitter += (d - jitter) / 16.0;
    }
    lastTransit = transit;
    haveTransit = true;
    if (!config.video) {
      if (!audio) return;
      audio->onPacket(p, pcm);
      audioLevel = audio->outputLevel();
      lastAudioMs = now;
      if (auto t = std::dynamic_pointer_cast<AudioTrackImpl>(config.track))
        t->setOutputLevel(audioLevel);
      return;
    }
    if (!depacketizer) return;
    RtpPacket packet = p;
    VideoPacketInfo info;
    switch (depacketizer->depacketize(packet.payload, info)) {
      case VideoDepacketizer::Action::Insert:
        break;
      case VideoDepacketizer::Action::RequestKeyFrame:
        needKeyFrame = true;
        return;
      case VideoDepacketizer::Action::Drop:
        return;
    }
    for (auto& f : packets.insert(packet, info, now)) {
      const bool key = depacketizer->isKeyFrame(f.infos);
      receivedFrames.add(now);
      bool wantKey = false;
      for (auto& d : frames.insert(std::move(f), key, &wantKey)) decode(d, now);
      if (wantKey) needKeyFrame = true;
    }
  }

  void decode(FrameBuffer::Decodable& d, int64_t now) {
    auto encoded = depacketizer->assemble(d.frame.payloads);
    if (decoder) {
      decodeOnItsThread(std::move(encoded), d, now);
      return;
    }
    const auto content =
        encoded.empty() ? std::nullopt : readSyntheticVideoFrame(videoCodec, encoded);
    if (!content) {
      needKeyFrame = true;
      frames.clear();
      return;
    }
    if (content->width > 0) {
      width = content->width;
      height = content->height;
    }
    const int64_t capture = content->captureTimeMs;
    if (width == 0) return;  // nothing decodable before a key frame gave the size
    countDecoded(d, now, capture);
    if (auto track = std::dynamic_pointer_cast<VideoTrackImpl>(config.track)) {
      RTCVideoFrame frame;
      frame.width = width;
      frame.height = height;
      frame.timeStampNs = now * 1000000;
      frame.timeStamp = d.frame.timestamp;
      frame.captureTimeMs = capture;
      decoded.emplace_back(track, frame);
    }
  }

  // A whole encoded frame goes to the decoder thread, which hands the picture to the track.
  void decodeOnItsThread(std::vector<uint8_t> encoded, const FrameBuffer::Decodable& d,
                         int64_t now) {
    if (encoded.empty()) {
      needKeyFrame = true;
      frames.clear();
      return;
    }
    VideoDecodeChannel::Input input;
    const int64_t capture =
        videoCodec == webrtc::VideoCodecType::H264 ? takeCaptureTimeSei(encoded) : 0;
    input.captureTimeMs = capture;
    input.data = std::move(encoded);
    input.rtpTimestamp = d.frame.timestamp;
    input.keyFrame = d.keyFrame;
    decoder->submit(std::move(input));
    if (decoder->decodedWidth() > 0) {
      width = decoder->decodedWidth();
      height = decoder->decodedHeight();
    }
    countDecoded(d, now, capture);
  }

  // The statistics of a frame handed to decoding.
  void countDecoded(const FrameBuffer::Decodable& d, int64_t now, int64_t capture) {
    decodedFrames.add(now);
    assembleMs = d.frame.lastArrivalMs - d.frame.firstArrivalMs;
    renderDelayMs = now - d.frame.lastArrivalMs;
    if (lastFrameMs) {
      int64_t inter = now - lastFrameMs;
      interRelMs = inter - interDelayMs;
      interDelayMs = inter;
    }
    lastFrameMs = now;
    int64_t wall = wallMs();
    if (!firstFrameWallMs) firstFrameWallMs = wall;
    if (capture > 0) endToEndMs = std::max<int64_t>(0, wall - capture);
  }

  void onSenderReport(const uint8_t* sr, int64_t now) {
    uint32_t sec = get32(sr + 8), frac = get32(sr + 12);
    lastSrCompact = (sec << 16) | (frac >> 16);
    lastSrArrivalMs = now;
  }

  std::vector<uint8_t> receiverReport(uint32_t localSsrc, int64_t now) {
    std::vector<uint8_t> rr{0x81, 201, 0, 7};
    put32(rr, localSsrc);
    put32(rr, ssrc);
    uint64_t exp = expected();
    uint64_t expInterval = exp - expectedPrior;
    uint64_t recInterval = received - receivedPrior;
    expectedPrior = exp;
    receivedPrior = received;
    int64_t lostInterval = int64_t(expInterval) - int64_t(recInterval);
    uint8_t fraction = (expInterval == 0 || lostInterval <= 0)
                           ? 0
                           : uint8_t((lostInterval << 8) / int64_t(expInterval));
    int64_t cumulative = std::min<int64_t>(lost(), 0x7fffff);
    rr.push_back(fraction);
    rr.push_back(uint8_t(cumulative >> 16));
    rr.push_back(uint8_t(cumulative >> 8));
    rr.push_back(uint8_t(cumulative));
    put32(rr, uint32_t(extendedMax()));
    put32(rr, uint32_t(jitter));
    // The sender's clock is this process's: its report time is expressed in the same units.
    uint32_t lsr = 0, dlsr = 0;
    if (lastSrArrivalMs) {
      lsr = lastSrCompact;
      dlsr = compactNtp(now - lastSrArrivalMs);
    }
    put32(rr, lsr);
    put32(rr, dlsr);
    return rr;
  }
};

// ---- session ----

MediaSession::MediaSession(std::shared_ptr<EngineContext> context) : context_(std::move(context)) {}
MediaSession::~MediaSession() = default;

void MediaSession::configure(std::vector<SendConfig> sends, std::vector<ReceiveConfig> receives) {
  bool startTicking = false;
  // Streams that go are destroyed after the lock is released: their coder threads finish the
  // frame at hand first, and a decoder's delivery may call back into this session.
  std::map<std::string, std::shared_ptr<SendStream>> retiredSends;
  std::map<std::string, std::shared_ptr<ReceiveStream>> retiredReceives;
  // Likewise the coders a codec change replaces in a stream that stays.
  std::vector<std::unique_ptr<VideoEncodeChannel>> retiredEncoders;
  std::vector<std::unique_ptr<VideoDecodeChannel>> retiredDecoders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    std::map<std::string, std::shared_ptr<SendStream>> newSends;
    for (auto& c : sends) {
      auto it = sends_.find(c.mid);
      if (it != sends_.end() && it->second->config.ssrc == c.ssrc &&
          it->second->config.video == c.video) {
        it->second->config.track = c.track;
        it->second->config.parameters = c.parameters;
        it->second->config.extensions = c.extensions;
        it->second->config.payloadType = c.payloadType;
        bool codecChanged = !(it->second->config.codec == c.codec);
        it->second->config.codec = c.codec;
        it->second->config.codecName = c.codecName;
        if (codecChanged && c.video) retiredEncoders.push_back(it->second->setVideoCodec());
        if (codecChanged && !c.video) it->second->setAudioCodec(*context_->audioEncoders);
        newSends[c.mid] = it->second;
      } else {
        newSends[c.mid] = std::make_shared<SendStream>(c, *context_);
      }
    }
    retiredSends = std::exchange(sends_, std::move(newSends));
    std::map<std::string, std::shared_ptr<ReceiveStream>> newReceives;
    for (auto& c : receives) {
      auto it = receives_.find(c.mid);
      if (it != receives_.end() && it->second->config.video == c.video &&
          it->second->config.track == c.track) {
        bool codecChanged = !(it->second->config.codec == c.codec);
        it->second->config = c;
        if (codecChanged && c.video) retiredDecoders.push_back(it->second->setVideoCodec());
        if (codecChanged && !c.video) it->second->setAudioCodec(*context_->audioDecoders);
        newReceives[c.mid] = it->second;
      } else {
        auto r = std::make_shared<ReceiveStream>(c, *context_);
        if (!c.ssrcs.empty()) r->ssrc = c.ssrcs[0];
        newReceives[c.mid] = r;
      }
    }
    retiredReceives = std::exchange(receives_, std::move(newReceives));
    startTicking = !ticking_ && (!sends_.empty() || !receives_.empty());
    if (startTicking) ticking_ = true;
  }
  if (startTicking) {
    context_->worker.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }
}

void MediaSession::updateSendParameters(const std::string& mid,
                                        const RTCRtpParameters& parameters) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = sends_.find(mid); it != sends_.end()) it->second->config.parameters = parameters;
}

void MediaSession::updateSendTrack(const std::string& mid,
                                   std::shared_ptr<RTCMediaStreamTrack> track) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = sends_.find(mid); it != sends_.end()) it->second->config.track = std::move(track);
}

void MediaSession::setBitrateLimits(int minBps, int startBps, int maxBps) {
  std::lock_guard<std::mutex> lock(mutex_);
  minBps_ = minBps;
  startBps_ = startBps;
  maxBps_ = maxBps;
}

void MediaSession::setTransport(PacketSender sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = std::move(sender);
}

bool MediaSession::sendPacket(const uint8_t* data, size_t size) {
  return sender_ && sender_(data, size);
}

void MediaSession::tick() {
  int64_t now = nowMs();
  std::vector<SendStream::HeardSignal> heard;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      ticking_ = false;
      return;
    }
    if (sender_) {
      for (auto& entry : sends_) {
        auto& s = entry.second;
        s->produce(now, startBps_);
        std::move(s->heardSignals.begin(), s->heardSignals.end(), std::back_inserter(heard));
        s->heardSignals.clear();
        s->sendEncoded(now);
        s->pacer.setRateBps(int64_t(std::max(startBps_, 300000)) * 5 / 2);
        s->pacer.process(now, [&](const std::vector<uint8_t>& p) {
          if (sendPacket(p.data(), p.size())) {
            s->packetsSent++;
            s->sentBytes.add(now, int64_t(p.size()));
          }
        });
        if (now - s->lastSrMs >= 1000) {
          // Stamped as it leaves rather than at the start of the tick, which may have been
          // long on a busy machine: the round trip the receiver's report gives is the link's.
          auto sr = s->senderReport(nowMs());
          sendPacket(sr.data(), sr.size());
        }
      }
      for (auto& [mid, r] : receives_) {
        if (!r->started) continue;
        if (r->decoder && r->decoder->takeKeyFrameNeed()) r->needKeyFrame = true;
        if (r->needKeyFrame && now - r->lastPliMs > 200) {
          std::vector<uint8_t> pli{0x81, 206, 0, 2};
          put32(pli, 1);
          put32(pli, r->ssrc);
          sendPacket(pli.data(), pli.size());
          r->lastPliMs = int(now);
          r->needKeyFrame = false;
        }
      }
    }
    // Frozen share: ten samples of the last second's frames per second.
    if (now / 100 != (now - 5) / 100)
      for (auto& [mid, r] : receives_)
        if (r->config.video && r->started) r->frozen.sample(frameRate(r->decodedFrames, now) == 0);
  }
  for (const auto& signal : heard)
    signal.source->deliverSyntheticSignal(signal.pcm, signal.sampleRateHz, signal.channels);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sender_ && now / 1000 != (now - 5) / 1000) {
      for (auto& [mid, r] : receives_) {
        if (!r->started) continue;
        auto rr = r->receiverReport(1, nowMs());
        sendPacket(rr.data(), rr.size());
      }
    }
  }
  // Bandwidth estimate from the loss the receivers report.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now / 1000 != (now - 5) / 1000) {
      float loss = 0;
      for (auto& [mid, s] : sends_)
        if (s->config.video) loss = std::max(loss, s->lossFraction);
      double est = startBps_;
      if (loss < 0.02f)
        est *= 1.08;
      else if (loss > 0.10f)
        est *= 1.0 - 0.5 * loss;
      startBps_ = int(std::clamp(est, double(minBps_), double(maxBps_)));
    }
  }
  context_->worker.postDelayed(std::chrono::milliseconds(5), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void MediaSession::setPacketTap(PacketTap tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  tap_ = std::move(tap);
}

bool MediaSession::injectPacket(const std::vector<uint8_t>& packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopped_ && sendPacket(packet.data(), packet.size());
}

void MediaSession::onPacket(const std::vector<uint8_t>& packet, int64_t arrivalMs) {
  int64_t now = arrivalMs;
  PacketTap tap;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tap = tap_;
  }
  if (tap) tap(packet);
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return;
  if (isRtcp(packet.data(), packet.size())) {
    size_t pos = 0;
    while (pos + 4 <= packet.size()) {
      const uint8_t* h = packet.data() + pos;
      size_t len = (size_t((h[2] << 8) | h[3]) + 1) * 4;
      if (pos + len > packet.size()) break;
      uint8_t pt = h[1];
      if (pt == 200 && len >= 28) {
        uint32_t ssrc = get32(h + 4);
        for (auto& [mid, r] : receives_)
          if (r->ssrc == ssrc) r->onSenderReport(h, now);
      } else if (pt == 201 && len >= 32) {
        uint32_t media = get32(h + 8);
        for (auto& [mid, s] : sends_)
          if (s->config.ssrc == media) s->onReceiverReport(h + 8, now);
      } else if (pt == 206 && (h[0] & 0x1f) == 1 && len >= 12) {
        uint32_t media = get32(h + 8);
        for (auto& [mid, s] : sends_)
          if (s->config.ssrc == media) {
            s->keyFrameRequested = true;
            ++s->plisReceived;
          }
      }
      pos += len;
    }
    return;
  }
  auto p = RtpPacket::parse(packet.data(), packet.size());
  if (!p) return;
  std::shared_ptr<ReceiveStream> target;
  for (auto& [mid, r] : receives_)
    for (uint32_t s : r->config.ssrcs)
      if (s == p->ssrc) target = r;
  if (!target) {
    for (auto& [mid, r] : receives_) {
      int id = r->config.extensions.mid;
      if (id > 0) {
        auto it = p->extensions.find(id);
        if (it != p->extensions.end() && std::string(it->second.begin(), it->second.end()) == mid)
          target = r;
      }
    }
  }
  if (!target) return;
  bool mediaPt = false;
  for (int pt : target->config.payloadTypes)
    if (pt == p->payloadType) mediaPt = true;
  if (!mediaPt) return;  // retransmission or protection streams
  target->onPacket(*p, packet.size(), now);
  if (target->decoded.empty() && target->pcm.empty()) return;
  auto frames = std::move(target->decoded);
  target->decoded.clear();
  auto pcm = std::move(target->pcm);
  target->pcm.clear();
  auto audioTrack = std::dynamic_pointer_cast<AudioTrackImpl>(target->config.track);
  int channels = target->audio ? target->audio->decoder().channels() : 1;
  auto playout = target->playout;
  // Renderers and sinks run application code: never under the session's lock.
  lock.unlock();
  for (auto& [track, frame] : frames) track->deliverFrame(frame);
  if (audioTrack) audioTrack->deliverAudio(pcm, OpusConfig::kSampleRateHz, channels);
  if (playout && (!audioTrack || audioTrack->isEnabled())) playout->push(pcm, channels);
}

void MediaSession::stop() {
  std::map<std::string, std::shared_ptr<SendStream>> retiredSends;
  std::map<std::string, std::shared_ptr<ReceiveStream>> retiredReceives;
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  sender_ = nullptr;
  // Destroyed after the lock is released (declared before it), as in configure.
  retiredSends = std::exchange(sends_, {});
  retiredReceives = std::exchange(receives_, {});
}

int64_t MediaSession::rtcpRoundTripMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t longest = 0;
  for (const auto& [mid, s] : sends_) longest = std::max(longest, s->rttMs);
  return longest;
}

std::vector<RTCLegacyStatsReport> MediaSession::legacyStats(const TransportStats& t) {
  int64_t now = nowMs();
  double ts = double(wallMs());
  std::vector<RTCLegacyStatsReport> out;
  std::lock_guard<std::mutex> lock(mutex_);
  bool publisher = false;
  int64_t actualBps = 0, targetBps = 0, transmitBps = 0, receivedBps = 0, bucketDelayMs = 0;
  float sendLoss = 0;
  for (auto& [mid, s] : sends_) {
    std::map<std::string, std::string> v;
    v["ssrc"] = str(s->config.ssrc);
    v["mediaType"] = s->config.video ? "video" : "audio";
    v["googTrackId"] = s->config.trackId;
    v["googCodecName"] = s->config.video ? s->config.codecName : "opus";
    v["bytesSent"] = str(int64_t(s->bytesSent));
    v["packetsSent"] = str(int64_t(s->packetsSent));
    v["packetsLost"] = str(s->packetsLost);
    v["googRtt"] = str(s->rttMs ? s->rttMs : t.rttMs);
    v["transportId"] = "Channel-0-1";
    if (s->config.video) {
      publisher = true;
      int sent = frameRate(s->sentFrames, now);
      v["googFrameRateSent"] = str(sent);
      v["googFrameRateInput"] = str(frameRate(s->inputFrames, now));
      v["googFrameWidthSent"] = str(s->width);
      v["googFrameHeightSent"] = str(s->height);
      v["googFrameWidthInput"] = str(s->width);
      v["googFrameHeightInput"] = str(s->height);
      v["googAvgEncodeMs"] = str(s->encodeMs);  // 0 for synthetic frames
      v["framesEncoded"] = str(int64_t(s->framesEncoded));
      v["qpSum"] = str(int64_t(s->qpSum));
      v["googNacksReceived"] = "0";  // no NACK feedback in this engine
      v["googPlisReceived"] = str(int64_t(s->plisReceived));
      targetBps += s->targetBps(startBps_);
      actualBps += bitrateBps(s->sentBytes, now);
      sendLoss = std::max(sendLoss, s->lossFraction);
    } else {
      publisher = true;
      v["audioInputLevel"] = str(s->audioLevel);
      v["googJitterReceived"] = str(s->jitterReceivedMs);
    }
    transmitBps += bitrateBps(s->sentBytes, now);
    bucketDelayMs = std::max(bucketDelayMs, s->pacer.queueDelayMs());
    out.emplace_back(ts, "ssrc", "ssrc_" + str(s->config.ssrc) + "_send", std::move(v));
  }
  for (auto& [mid, r] : receives_) {
    if (!r->started) continue;
    std::map<std::string, std::string> v;
    v["ssrc"] = str(r->ssrc);
    v["mediaType"] = r->config.video ? "video" : "audio";
    v["googCodecName"] = r->config.video ? r->config.codecName : "opus";
    v["bytesReceived"] = str(int64_t(r->bytes));
    v["packetsReceived"] = str(int64_t(r->received));
    v["packetsLost"] = str(r->lost());
    v["googJitterReceived"] = str(int64_t(r->jitter / (r->config.video ? 90 : 48)));
    v["transportId"] = "Channel-0-1";
    if (r->config.video) {
      int64_t rtt = t.rttMs;
      r->downLevel = networkDownLevel(rtt, r->frozen.shareRef(), r->downLevel);
      v["googFrameRateReceived"] = str(frameRate(r->receivedFrames, now));
      v["googFrameRateDecoded"] = str(frameRate(r->decodedFrames, now));
      v["googFrameRateOutput"] = str(frameRate(r->decodedFrames, now));
      v["googFrameWidthReceived"] = str(r->width);
      v["googFrameHeightReceived"] = str(r->height);
      v["googDecodeMs"] = str(r->decoder ? r->decoder->lastDecodeMs() : 0);
      v["googEndToEndTime"] = str(r->endToEndMs);
      v["googVideoFrameAssembleDelay"] = str(r->assembleMs);
      v["googVideoFrameRenderDelay"] = str(r->renderDelayMs);
      v["googVideoFrameInterDelay"] = str(r->interDelayMs);
      v["googVideoFrameInterRelDelay"] = str(r->interRelMs);
      v["googVideoFrameFrozenPercent"] = str(int64_t(r->frozen.share() * 10000));
      v["networkDownLevel"] = str(std::max(0, r->downLevel));
      v["firstVideoPacketRecvTs"] = str(r->firstPacketWallMs);
      v["firstVideoFrameRecvTs"] = str(r->firstFrameWallMs);
      for (const char* k :
           {"watchSource", "watchFfPlay", "watchJoinCost", "watchCpuPercent", "watchMemPercent",
            "watchEncodeCost", "watchEtoS1Rtt", "watchS1toS2Rtt", "watchS2toERtt",
            "phoneEncodeCost", "phoneEtoS1Rtt", "phoneS1toS2Rtt", "phoneS2toERtt"})
        v[k] = "0";
    } else {
      v["audioOutputLevel"] = str(now - r->lastAudioMs < 500 ? r->audioLevel : 0);
      v["googCurrentDelayMs"] = str(60 + int64_t(r->jitter / 48));
      double played =
          r->audio ? double(r->audio->decodedSamples() + r->audio->concealedSamples()) : 0;
      double expand = played > 0 ? double(r->audio->concealedSamples()) / played : 0;
      v["googSpeechExpandRate"] = std::to_string(expand).substr(0, 6);
    }
    receivedBps += bitrateBps(r->receivedBytes, now);
    out.emplace_back(ts, "ssrc", "ssrc_" + str(r->ssrc) + "_recv", std::move(v));
  }
  {
    std::map<std::string, std::string> v;
    v["googAvailableSendBandwidth"] = str(publisher ? startBps_ : 0);
    // What arrived in the last second: a lower bound of what the link carries.
    v["googAvailableReceiveBandwidth"] = str(receivedBps);
    v["googTargetEncBitrate"] = str(targetBps);
    v["googActualEncBitrate"] = str(actualBps);
    v["googTransmitBitrate"] = str(transmitBps);
    v["googRetransmitBitrate"] = "0";  // nothing is retransmitted
    v["googSendLostRatio"] = str(int64_t(sendLoss * 1000));
    v["googBucketDelay"] = str(bucketDelayMs);
    out.emplace_back(ts, "VideoBwe", "bweforvideo", std::move(v));
  }
  {
    std::map<std::string, std::string> v;
    v["googActiveConnection"] = t.active ? "true" : "false";
    v["googLocalAddress"] = t.localAddress;
    v["googRemoteAddress"] = t.remoteAddress;
    v["googLocalCandidateType"] = t.localCandidateType;
    v["googRemoteCandidateType"] = t.remoteCandidateType;
    v["googTransportType"] = "udp";
    v["googRtt"] = str(t.rttMs);
    v["bytesSent"] = str(int64_t(t.bytesSent));
    v["bytesReceived"] = str(int64_t(t.bytesReceived));
    v["packetsSent"] = str(int64_t(t.packetsSent));
    v["packetsReceived"] = str(int64_t(t.packetsReceived));
    out.emplace_back(ts, "googCandidatePair", "Conn-0-1-0", std::move(v));
  }
  return out;
}

}  // namespace platform::rtc
