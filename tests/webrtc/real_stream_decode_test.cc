// Real streams sent through the payload formats over a network that reorders, duplicates and
// loses packets, then decoded with libavcodec: what comes back whole decodes to the same
// pictures as the stream that was sent, and a frame that lost a packet is reported, not
// handed on broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "tests/webrtc/real_streams.h"
#include "webrtc/common_video/libav_handles.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"

namespace webrtc {
namespace {

using test::Bytes;

// ---- decoding ----

uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ULL;
  return hash;
}

// The visible samples of every plane, row by row.
uint64_t checksum(const AVFrame& frame) {
  const auto* format = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (int plane = 0; plane < 3 && frame.data[plane]; ++plane) {
    const int shiftW = plane ? format->log2_chroma_w : 0,
              shiftH = plane ? format->log2_chroma_h : 0;
    const int width = -((-frame.width) >> shiftW), height = -((-frame.height) >> shiftH);
    for (int row = 0; row < height; ++row)
      hash = fnv1a(hash, frame.data[plane] + ptrdiff_t(row) * frame.linesize[plane], size_t(width));
  }
  return hash;
}

// Decodes each encoded frame as one packet, single-threaded, and checksums the pictures that
// come out, the decoder drained at the end.
std::vector<uint64_t> decodedChecksums(AVCodecID codecId, const std::vector<Bytes>& frames) {
  const AVCodec* codec = avcodec_find_decoder(codecId);
  EXPECT_TRUE(codec);
  if (!codec) return {};
  libav::ContextPtr context(avcodec_alloc_context3(codec));
  context->thread_count = 1;
  EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
  libav::PacketPtr packet(av_packet_alloc());
  libav::FramePtr picture(av_frame_alloc());
  std::vector<uint64_t> sums;
  auto receive = [&] {
    while (avcodec_receive_frame(context.get(), picture.get()) == 0) {
      sums.push_back(checksum(*picture));
      av_frame_unref(picture.get());
    }
  };
  for (const auto& frame : frames) {
    Bytes padded(frame);
    padded.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = int(frame.size());
    EXPECT_EQ(avcodec_send_packet(context.get(), packet.get()), 0);
    receive();
  }
  avcodec_send_packet(context.get(), nullptr);
  receive();
  return sums;
}

// ---- the payload formats on both ends ----

struct Packet {
  uint16_t sequence;
  uint32_t timestamp;
  bool marker;
  Bytes payload;
};

class Format {
 public:
  virtual ~Format() = default;
  virtual std::vector<RtpPacketToSend> packetize(const Bytes& frame) = 0;
  // The encoded frame of one frame's payloads in sequence order; none when refused.
  virtual std::optional<Bytes> depacketize(const std::vector<const Bytes*>& payloads) = 0;
};

std::vector<RtpPacketToSend> drain(RtpPacketizer& packetizer) {
  std::vector<RtpPacketToSend> out;
  RtpPacketToSend packet;
  while (packetizer.NextPacket(&packet)) out.push_back(packet);
  return out;
}

class H265Format : public Format {
 public:
  explicit H265Format(int maxPayload) : maxPayload_(maxPayload) {}
  std::vector<RtpPacketToSend> packetize(const Bytes& frame) override {
    RtpPacketizerH265 packetizer(frame, {maxPayload_, 0, 0, 0},
                                 H265PacketizationMode::NonInterleaved);
    return drain(packetizer);
  }
  std::optional<Bytes> depacketize(const std::vector<const Bytes*>& payloads) override {
    Bytes out;
    for (const Bytes* payload : payloads) {
      auto parsed = depacketizer_.Parse(CopyOnWriteBuffer(*payload));
      if (!parsed) return std::nullopt;
      auto fixed = tracker_.CopyAndFixBitstream(
          parsed->video_payload.cdata(), parsed->video_payload.size(), &parsed->video_header);
      if (fixed.action != H265VpsSpsPpsTracker::kInsert) return std::nullopt;
      out.insert(out.end(), fixed.bitstream.begin(), fixed.bitstream.end());
    }
    return out;
  }

 private:
  int maxPayload_;
  VideoRtpDepacketizerH265 depacketizer_;
  H265VpsSpsPpsTracker tracker_;
};

class H263Format : public Format {
 public:
  std::vector<RtpPacketToSend> packetize(const Bytes& frame) override {
    RtpPacketizerH263 packetizer(frame, {}, H263PacketizationMode::Rfc4629);
    return drain(packetizer);
  }
  std::optional<Bytes> depacketize(const std::vector<const Bytes*>& payloads) override {
    Bytes out;
    for (const Bytes* payload : payloads) {
      auto parsed = depacketizer_.Parse(CopyOnWriteBuffer(*payload));
      if (!parsed) return std::nullopt;
      auto bytes = parsed->video_payload.ToVector();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  }

 private:
  VideoRtpDepacketizerH263 depacketizer_;
};

std::vector<Packet> send(Format& format, const std::vector<Bytes>& frames) {
  std::vector<Packet> packets;
  uint16_t sequence = 65000;  // wraps within the longer streams
  for (size_t k = 0; k < frames.size(); ++k) {
    for (auto& p : format.packetize(frames[k]))
      packets.push_back({sequence++, uint32_t(3000 * (k + 1)), p.marker, std::move(p.payload)});
  }
  return packets;
}

// ---- the network ----

struct Impairment {
  unsigned seed;
  int duplicatePercent;  // each duplicate may lose one of its two copies: that is recoverable
  bool loseInLastFrame;  // one packet of the last frame lost outright
};

std::vector<Packet> impair(std::vector<Packet> sent, const Impairment& how) {
  std::mt19937 random(how.seed);
  if (how.loseInLastFrame) {
    size_t lastFrameStart = sent.size() - 1;
    while (lastFrameStart > 0 && !sent[lastFrameStart - 1].marker) --lastFrameStart;
    sent.erase(sent.begin() + long(lastFrameStart + (sent.size() - lastFrameStart) / 2));
  }
  std::vector<std::pair<double, Packet>> arrivals;
  for (size_t i = 0; i < sent.size(); ++i) {
    // Arrives up to 8 packets late.
    arrivals.emplace_back(double(i) + std::uniform_real_distribution<>(0, 8)(random), sent[i]);
    if (int(random() % 100) < how.duplicatePercent && random() % 2)
      arrivals.emplace_back(double(i) + std::uniform_real_distribution<>(0, 8)(random), sent[i]);
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Packet> out;
  for (auto& [at, packet] : arrivals) out.push_back(std::move(packet));
  return out;
}

// ---- the receiver ----

struct ReceivedStream {
  std::vector<Bytes> frames;          // whole frames, in order
  std::set<uint32_t> lostTimestamps;  // frames that lost a packet or were refused
};

// Holds packets by sequence number until all have come, drops duplicates, and cuts frames at
// marker bits: a frame is whole when every sequence number from the one after the previous
// marker to its own marker arrived with its timestamp.
ReceivedStream receive(Format& format, const std::vector<Packet>& arrivals) {
  std::map<int64_t, const Packet*> bySequence;
  std::optional<int64_t> last;
  for (const auto& p : arrivals) {
    int64_t unwrapped = p.sequence;
    if (last) unwrapped = *last + int16_t(uint16_t(p.sequence - uint16_t(*last)));
    if (!last || unwrapped > *last) last = unwrapped;
    bySequence.emplace(unwrapped, &p);
  }
  ReceivedStream stream;
  std::vector<const Bytes*> payloads;
  std::set<uint32_t> timestamps;
  bool whole = true;
  for (int64_t seq = bySequence.begin()->first; seq <= bySequence.rbegin()->first; ++seq) {
    auto it = bySequence.find(seq);
    if (it == bySequence.end()) {
      whole = false;
      continue;
    }
    const Packet& p = *it->second;
    payloads.push_back(&p.payload);
    timestamps.insert(p.timestamp);
    if (!p.marker) continue;
    auto frame = whole && timestamps.size() == 1 ? format.depacketize(payloads) : std::nullopt;
    if (frame)
      stream.frames.push_back(std::move(*frame));
    else
      stream.lostTimestamps.insert(timestamps.begin(), timestamps.end());
    payloads.clear();
    timestamps.clear();
    whole = true;
  }
  if (!payloads.empty()) stream.lostTimestamps.insert(timestamps.begin(), timestamps.end());
  return stream;
}

// ---- the streams ----

std::vector<Bytes> h265Frames(const std::string& file) {
  std::vector<Bytes> frames;
  for (const auto& unit : test::AccessUnits(test::NalusOf(test::ReadFixture(file))))
    frames.push_back(test::AnnexB(unit));
  return frames;
}

void expectSamePictures(AVCodecID codecId, Format& format, std::vector<Bytes> frames,
                        const Impairment& how) {
  const auto arrivals = impair(send(format, frames), how);
  const auto received = receive(format, arrivals);
  if (how.loseInLastFrame) {
    EXPECT_EQ(received.lostTimestamps, std::set<uint32_t>{uint32_t(3000 * frames.size())});
    frames.pop_back();
  } else {
    EXPECT_TRUE(received.lostTimestamps.empty());
  }
  ASSERT_EQ(received.frames.size(), frames.size());
  const auto expected = decodedChecksums(codecId, frames);
  EXPECT_EQ(expected.size(), frames.size());
  EXPECT_EQ(decodedChecksums(codecId, received.frames), expected);
}

const Impairment kImpairments[] = {
    {1, 0, false}, {2, 20, false}, {3, 50, false}, {4, 20, true}, {5, 0, true}};

TEST(H265RealStreamDecode, ImpairedDeliveryDecodesToTheSentPictures) {
  struct Case {
    const char* file;
    int maxPayload;
  };
  const Case cases[] = {{"h265_350x198_2slices.hevc", 1200},
                        {"h265_350x198_2slices.hevc", 200},
                        {"h265_174x98_444.hevc", 500}};
  for (const auto& c : cases) {
    for (const auto& how : kImpairments) {
      SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.maxPayload) + ", seed " +
                   std::to_string(how.seed));
      H265Format format(c.maxPayload);
      expectSamePictures(AV_CODEC_ID_HEVC, format, h265Frames(c.file), how);
    }
  }
}

TEST(H263RealStreamDecode, ImpairedDeliveryDecodesToTheSentPictures) {
  const auto pictures = test::H263Pictures(test::ReadFixture("h263_176x144.h263"));
  for (const auto& how : kImpairments) {
    SCOPED_TRACE("seed " + std::to_string(how.seed));
    H263Format format;
    expectSamePictures(AV_CODEC_ID_H263, format, pictures, how);
  }
}

// A key picture whose parameter sets were never sent is refused by the tracker and reported;
// the pictures after the next parameter sets come through.
TEST(H265RealStreamDecode, KeyPictureWithoutItsParameterSetsIsReported) {
  auto units = test::AccessUnits(test::NalusOf(test::ReadFixture("h265_350x198_2slices.hevc")));
  std::erase_if(units[0],
                [](const test::Nalu& n) { return n.type >= kH265Vps && n.type <= kH265Pps; });
  std::vector<Bytes> frames;
  for (const auto& unit : units) frames.push_back(test::AnnexB(unit));
  H265Format format(1200);
  const auto received = receive(format, send(format, frames));
  EXPECT_EQ(received.lostTimestamps.count(3000), 1u);
  EXPECT_EQ(received.frames.size(), frames.size() - 1);
}

}  // namespace
}  // namespace webrtc
