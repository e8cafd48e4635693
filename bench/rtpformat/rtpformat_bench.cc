// Packetizing a 1 MiB frame at 1200 bytes against the least any packetizer must do, a bare copy
// of the frame into packet buffers of the same sizes, timed in turn in the same run (goal:
// within 2x); and the per-packet time of depacketizing later H.265 fragments of a small and of
// a large size, which must not depend on the size (the fragments are sliced, not copied).
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/support/timing.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRuns = 200;
constexpr size_t kFrameSize = 1 << 20;
size_t sink = 0;

double microsOf(const std::function<void()>& body) {
  const auto start = bench::Clock::now();
  body();
  return bench::millisBetween(start, bench::Clock::now()) * 1000;
}

// Medians of two bodies timed in turn, so that both see the same load on the machine.
std::pair<double, double> interleavedMedians(const std::function<void()>& measured,
                                             const std::function<void()>& baseline) {
  std::vector<double> a, b;
  for (int i = 0; i < kRuns; ++i) {
    a.push_back(microsOf(measured));
    b.push_back(microsOf(baseline));
  }
  return {bench::percentile(a, 0.5), bench::percentile(b, 0.5)};
}

// An H.265 frame of one slice NAL unit filling 1 MiB, bytes that never form a start code.
Bytes h265Frame() {
  Bytes frame(kFrameSize, 0x5A);
  frame[0] = frame[1] = frame[2] = 0;
  frame[3] = 1;
  frame[4] = 0x02;
  frame[5] = 0x01;
  return frame;
}

template <typename Packetizer>
void drain(Packetizer& packetizer) {
  std::vector<webrtc::RtpPacketToSend> packets(packetizer.NumPackets());
  for (auto& packet : packets) packetizer.NextPacket(&packet);
  sink += packets.back().payload.size();
}

void copyIntoPackets(const Bytes& frame, size_t headerSize, size_t chunk) {
  std::vector<Bytes> packets;
  packets.reserve(frame.size() / chunk + 1);
  for (size_t offset = 0; offset < frame.size(); offset += chunk) {
    const size_t n = std::min(chunk, frame.size() - offset);
    Bytes packet(headerSize + n);
    std::memcpy(packet.data() + headerSize, frame.data() + offset, n);
    packets.push_back(std::move(packet));
  }
  sink += packets.back().size();
}

void reportPacketizing() {
  const Bytes h265 = h265Frame();
  auto [h265Us, h265Base] = interleavedMedians(
      [&] {
        webrtc::RtpPacketizerH265 packetizer(h265, {1200, 0, 0, 0},
                                             webrtc::H265PacketizationMode::NonInterleaved);
        drain(packetizer);
      },
      [&] { copyIntoPackets(h265, 3, 1197); });
  std::printf("H.265 packetize 1 MiB at 1200: %.0f us, copy into packets %.0f us, ratio %.2f\n",
              h265Us, h265Base, h265Us / h265Base);

  const Bytes h263(kFrameSize, 0x5A);
  auto [h263Us, h263Base] = interleavedMedians(
      [&] {
        webrtc::RtpPacketizerH263 packetizer(h263, {}, webrtc::H263PacketizationMode::Rfc4629);
        drain(packetizer);
      },
      [&] { copyIntoPackets(h263, 2, 1000); });
  std::printf("H.263 packetize 1 MiB: %.0f us, copy into packets %.0f us, ratio %.2f\n", h263Us,
              h263Base, h263Us / h263Base);
}

webrtc::CopyOnWriteBuffer laterFragment(size_t fragmentSize) {
  Bytes payload(3 + fragmentSize, 0x5A);
  payload[0] = 0x62, payload[1] = 0x01, payload[2] = 0x01;  // FU, neither start nor end
  return webrtc::CopyOnWriteBuffer(payload);
}

void reportDepacketizing() {
  constexpr int kPackets = 1000;
  const auto small = laterFragment(100), large = laterFragment(60000);
  webrtc::VideoRtpDepacketizerH265 depacketizer;
  auto parseMany = [&](const webrtc::CopyOnWriteBuffer& packet) {
    for (int i = 0; i < kPackets; ++i) sink += depacketizer.Parse(packet)->video_payload.size();
  };
  auto [largeUs, smallUs] =
      interleavedMedians([&] { parseMany(large); }, [&] { parseMany(small); });
  std::printf(
      "H.265 depacketize a later fragment: %.0f ns at 100 bytes, %.0f ns at 60000 bytes, "
      "ratio %.2f\n",
      smallUs * 1000 / kPackets, largeUs * 1000 / kPackets, largeUs / smallUs);
}

}  // namespace

int main() {
  reportPacketizing();
  reportDepacketizing();
  return sink == 0;
}
