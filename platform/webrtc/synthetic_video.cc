#include "platform/webrtc/synthetic_video.h"

#include <initializer_list>

#include "platform/webrtc/video_payload_format.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/h265/h265_sps_parser.h"
#include "webrtc/common_video/include/sei_timestamp.h"
#include "webrtc/modules/rtp_rtcp/source/h263_header_bits.h"
#include "webrtc/rtc_base/bit_writer.h"

namespace platform::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFiller = 0xab;
constexpr uint8_t kCaptureTimeSize = 8;

// A NAL unit behind a start code, with emulation-prevention bytes where its body would
// otherwise hold a start code.
void appendNalu(Bytes& out, std::initializer_list<uint8_t> header, const Bytes& body) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), header);
  int zeros = 0;
  for (uint8_t b : body) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

void put16(Bytes& out, int value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

void put64(Bytes& out, int64_t value) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(uint64_t(value) >> (8 * i)));
}

int64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return int64_t(v);
}

// H.264's capture-time message behind a start code. Its time goes out without
// emulation-prevention bytes, so a time whose bytes would read as a start code (about one
// frame in three million) cannot go in a byte stream: such a frame goes without the message.
void appendCaptureTimeNalu(Bytes& out, int64_t captureTimeMs) {
  const auto nal = SeiTimestampNalu(captureTimeMs);
  for (size_t i = 0; i + 2 < nal.size(); ++i)
    if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) return;
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal.begin(), nal.end());
}

// The same message as H.265's prefix SEI, whose byte stream takes emulation-prevention bytes.
Bytes captureTimeSei(int64_t captureTimeMs) {
  const auto nal = SeiTimestampNalu(captureTimeMs);
  return Bytes(nal.begin() + 1, nal.end());
}

Bytes slice(uint8_t first, size_t filler) {
  Bytes body(std::max<size_t>(filler, 1), kFiller);
  body[0] = first;
  return body;
}

// H.264: the engine's own minimal parameter sets, the size in the sequence parameter set.
Bytes writeH264(const SyntheticVideoFrame& f) {
  Bytes out;
  if (f.keyFrame) {
    Bytes sps;
    put16(sps, f.width);
    put16(sps, f.height);
    sps.push_back(0x80);
    appendNalu(out, {0x67}, sps);
    appendNalu(out, {0x68}, {0xce, 0x3c, 0x80});
  }
  appendCaptureTimeNalu(out, f.captureTimeMs);
  const Bytes body = slice(kFiller, f.fillerBytes);
  appendNalu(out, {uint8_t(f.keyFrame ? 0x65 : 0x41)}, body);
  return out;
}

std::optional<SyntheticVideoFrame> readH264(const Bytes& encoded) {
  auto nalus = splitAnnexB(encoded);
  if (nalus.empty()) return std::nullopt;
  SyntheticVideoFrame f;
  for (const auto& nalu : nalus) {
    if (nalu.empty()) continue;
    const Bytes body = webrtc::H265ParseRbsp(nalu.data() + 1, nalu.size() - 1);
    const int type = nalu[0] & 0x1f;
    if (type == 7 && body.size() >= 4) {
      f.width = (body[0] << 8) | body[1];
      f.height = (body[2] << 8) | body[3];
    } else if (type == 6) {
      f.captureTimeMs = ReadSeiTimestampNalu(nalu.data(), nalu.size()).value_or(f.captureTimeMs);
    } else if (type == 5) {
      f.keyFrame = true;
    }
  }
  return f;
}

// H.265: parameter sets that the receive side's readers and tracker accept, of one 4:2:0
// 8-bit picture of the frame's size without reference picture sets.
Bytes h265Sps(int width, int height) {
  webrtc::BitWriter w;
  w.u(0, 4).u(0, 3).u(1, 1);                                           // VPS id, one sub-layer
  w.u(0x01, 8).u(0x60000000, 32).u(0x9, 4).u(0, 43).u(0, 1).u(93, 8);  // Main, level 3.1
  w.ue(0).ue(1).ue(uint32_t(width)).ue(uint32_t(height)).u(0, 1);      // no conformance window
  w.ue(0).ue(0).ue(4);                                                 // 8 bits, POC LSB of 8 bits
  w.u(1, 1).ue(4).ue(2).ue(0);                                         // picture buffering
  w.ue(0).ue(3).ue(0).ue(3).ue(1).ue(1);                               // block sizes
  w.u(0, 1).u(0, 1).u(1, 1).u(0, 1);  // no scaling lists, no AMP, SAO, no PCM
  w.ue(0).u(0, 1).u(1, 1);            // no reference sets, temporal MVP
  w.u(1, 1).u(0, 1).u(0, 1).u(1, 1);  // strong intra smoothing, no VUI, no extension, stop bit
  return w.bytes();
}

Bytes writeH265(const SyntheticVideoFrame& f) {
  Bytes out;
  if (f.keyFrame) {
    appendNalu(out, {0x40, 0x01}, {0x0c, 0x01, 0xff, 0xff});                         // VPS 0
    appendNalu(out, {0x42, 0x01}, h265Sps(f.width, f.height));                       // SPS 0
    appendNalu(out, {0x44, 0x01}, webrtc::BitWriter().ue(0).ue(0).u(1, 1).bytes());  // PPS 0
  }
  appendNalu(out, {0x4e, 0x01}, captureTimeSei(f.captureTimeMs));  // prefix SEI
  // First slice segment of the picture, PPS 0: IDR_W_RADL bits 1 0 1, TRAIL_R bits 1 1.
  if (f.keyFrame)
    appendNalu(out, {0x26, 0x01}, slice(0xaf, f.fillerBytes));
  else
    appendNalu(out, {0x02, 0x01}, slice(0xcb, f.fillerBytes));
  return out;
}

std::optional<SyntheticVideoFrame> readH265(const Bytes& encoded) {
  auto nalus = splitAnnexB(encoded);
  if (nalus.empty()) return std::nullopt;
  SyntheticVideoFrame f;
  for (const auto& nalu : nalus) {
    if (nalu.size() < 2) continue;
    const int type = (nalu[0] >> 1) & 0x3f;
    if (type == webrtc::kH265Sps) {
      if (auto sps = webrtc::H265SpsParser::ParseSps(nalu.data() + 2, nalu.size() - 2)) {
        f.width = int(sps->width);
        f.height = int(sps->height);
      }
    } else if (type == 39) {
      const Bytes body = webrtc::H265ParseRbsp(nalu.data() + 2, nalu.size() - 2);
      f.captureTimeMs = ReadSeiTimestampMessage(body.data(), body.size()).value_or(f.captureTimeMs);
    } else if (type == webrtc::kH265IdrWRadl) {
      f.keyFrame = true;
    }
  }
  return f;
}

// H.263: a picture header naming the standard format of the size when there is one, then the
// size and capture time as the picture's first data.
constexpr size_t kH263HeaderSize = 7;
constexpr size_t kH263DataSize = kH263HeaderSize + 4 + kCaptureTimeSize;

// The source format naming a picture size, or 7 (extended) for a size none names.
uint8_t h263SourceFormat(int width, int height) {
  for (uint8_t format = 1; format <= 5; ++format) {
    const auto size = webrtc::H263HeaderBits::SourceFormatSize(format);
    if (size.width == width && size.height == height) return format;
  }
  return 7;
}

Bytes writeH263(const SyntheticVideoFrame& f) {
  webrtc::BitWriter w;
  w.u(0x20, 22).u(0, 8).u(2, 2).u(0, 3);                                 // start code, TR, PTYPE
  w.u(h263SourceFormat(f.width, f.height), 3).u(f.keyFrame ? 0 : 1, 1);  // format, INTER flag
  w.u(0, 4).u(8, 5).u(0, 2);  // options, PQUANT, CPM, PEI
  Bytes out = w.bytes();
  put16(out, f.width);
  put16(out, f.height);
  put64(out, f.captureTimeMs);
  out.insert(out.end(), f.fillerBytes, kFiller);
  return out;
}

std::optional<SyntheticVideoFrame> readH263(const Bytes& encoded) {
  if (encoded.size() < kH263DataSize || encoded[0] != 0 || encoded[1] != 0 ||
      (encoded[2] & 0xfc) != 0x80)
    return std::nullopt;
  SyntheticVideoFrame f;
  f.keyFrame = !(encoded[4] & 0x02);
  if (f.keyFrame) {
    f.width = (encoded[7] << 8) | encoded[8];
    f.height = (encoded[9] << 8) | encoded[10];
  }
  f.captureTimeMs = get64(encoded.data() + 11);
  return f;
}

}  // namespace

Bytes writeSyntheticVideoFrame(webrtc::VideoCodecType codec, const SyntheticVideoFrame& frame) {
  switch (codec) {
    case webrtc::VideoCodecType::H264:
      return writeH264(frame);
    case webrtc::VideoCodecType::H265:
      return writeH265(frame);
    case webrtc::VideoCodecType::H263:
      return writeH263(frame);
    default:
      return {};
  }
}

std::optional<SyntheticVideoFrame> readSyntheticVideoFrame(webrtc::VideoCodecType codec,
                                                           const Bytes& encoded) {
  switch (codec) {
    case webrtc::VideoCodecType::H264:
      return readH264(encoded);
    case webrtc::VideoCodecType::H265:
      return readH265(encoded);
    case webrtc::VideoCodecType::H263:
      return readH263(encoded);
    default:
      return std::nullopt;
  }
}

std::vector<uint8_t> captureTimeSeiNalu(int64_t captureTimeMs) {
  Bytes out;
  appendCaptureTimeNalu(out, captureTimeMs);
  return out;
}

int64_t takeCaptureTimeSei(std::vector<uint8_t>& accessUnit) {
  auto nalus = splitAnnexB(accessUnit);
  int64_t captureTimeMs = 0;
  for (auto it = nalus.begin(); it != nalus.end(); ++it) {
    auto time = ReadSeiTimestampNalu(it->data(), it->size());
    if (!time) continue;
    captureTimeMs = *time;
    nalus.erase(it);
    accessUnit = joinAnnexB(nalus);
    break;
  }
  return captureTimeMs;
}

}  // namespace platform::rtc
