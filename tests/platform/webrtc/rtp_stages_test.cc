#include "platform/webrtc/rtp_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace platform::rtc;

namespace {
std::vector<std::vector<uint8_t>> accessUnit() {
  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  big[0] = 0x65;
  return {{0x67, 0x02, 0x80, 0x01, 0xe0}, {0x68, 0xce}, big};
}

std::vector<RtpPacket> packets(uint16_t firstSeq, uint32_t ts) {
  std::vector<RtpPacket> out;
  auto payloads = H264Packetizer(1200).packetize(accessUnit());
  for (size_t i = 0; i < payloads.size(); ++i) {
    RtpPacket p;
    p.payloadType = 96;
    p.sequence = uint16_t(firstSeq + i);
    p.timestamp = ts;
    p.ssrc = 1;
    p.marker = i + 1 == payloads.size();
    p.payload = payloads[i];
    out.push_back(p);
  }
  return out;
}
}  // namespace

// Small units go as they are, the large one in fragments that reassemble exactly.
TEST(RtpStages, H264PacketizeAndDepacketize) {
  auto payloads = H264Packetizer(1200).packetize(accessUnit());
  ASSERT_EQ(2u + 5u, payloads.size());
  EXPECT_EQ(0x67, payloads[0][0]);
  EXPECT_EQ(28, payloads[2][0] & 0x1f);
  EXPECT_TRUE(payloads[2][1] & 0x80);
  EXPECT_TRUE(payloads.back()[1] & 0x40);
  for (const auto& p : payloads) EXPECT_LE(p.size(), 1200u);
  EXPECT_EQ(accessUnit(), depacketizeH264(payloads));
  auto broken = payloads;
  broken.erase(broken.begin() + 3);  // a middle fragment lost
  broken.erase(broken.begin() + 2);  // and the start
  EXPECT_TRUE(depacketizeH264(broken).empty());
}

// Aggregation packets, as browsers send parameter sets: each unit behind its two-byte size comes
// out on its own; a size of zero or one that runs past the packet breaks the frame.
TEST(RtpStages, H264AggregationPackets) {
  const std::vector<uint8_t> sps{0x67, 0x42, 0xe0, 0x1f}, pps{0x68, 0xce, 0x3c}, idr{0x65, 0x88};
  const std::vector<uint8_t> stap{0x78, 0x00, 0x04, 0x67, 0x42, 0xe0,
                                  0x1f, 0x00, 0x03, 0x68, 0xce, 0x3c};
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::vector<uint8_t>> nalus;  // empty: broken
  } cases[] = {
      {"parameter sets, then the slice", {stap, idr}, {sps, pps, idr}},
      {"an aggregate of one", {{0x78, 0x00, 0x02, 0x65, 0x88}}, {idr}},
      {"nothing behind the header", {{0x78}, idr}, {}},
      {"a unit of size zero", {{0x78, 0x00, 0x00, 0x65}, idr}, {}},
      {"a size past the end", {{0x78, 0x00, 0x09, 0x67, 0x42}, idr}, {}},
      {"half a size at the end", {{0x78, 0x00, 0x02, 0x65, 0x88, 0x00}, idr}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.nalus, depacketizeH264(c.payloads));
  }
  const auto info = h264PacketInfo(stap);
  EXPECT_TRUE(info.startsFrame);
  EXPECT_EQ(1, info.keyParts);  // it holds the sequence parameter set
  EXPECT_EQ(0, h264PacketInfo({0x78, 0x00, 0x02, 0x41, 0x9a}).keyParts);
}

TEST(RtpStages, PacketRoundTripWithExtensions) {
  RtpPacket p;
  p.payloadType = 111;
  p.marker = true;
  p.sequence = 65535;
  p.timestamp = 0xdeadbeef;
  p.ssrc = 42;
  p.extensions[1] = {0x9e};
  p.extensions[4] = {'0'};
  p.payload = {1, 2, 3};
  auto bytes = p.serialize();
  auto q = RtpPacket::parse(bytes.data(), bytes.size());
  ASSERT_TRUE(q);
  EXPECT_EQ(p.sequence, q->sequence);
  EXPECT_EQ(p.timestamp, q->timestamp);
  EXPECT_EQ(p.extensions, q->extensions);
  EXPECT_EQ(p.payload, q->payload);
  EXPECT_TRUE(q->marker);
  for (size_t n = 0; n < bytes.size(); ++n) RtpPacket::parse(bytes.data(), n);  // no overrun
  EXPECT_FALSE(RtpPacket::parse(bytes.data(), 11));
}

// Reordered packets (across a sequence wrap) still make exactly one frame each; a frame with a
// missing packet is held back, and after it only a key frame is decodable.
TEST(RtpStages, PacketAndFrameBuffers) {
  PacketBuffer buffer;
  FrameBuffer frames;
  auto first = packets(65530, 1000);
  std::mt19937 rng(7);
  std::shuffle(first.begin(), first.end(), rng);
  std::vector<PacketBuffer::Frame> out;
  for (auto& p : first)
    for (auto& f : buffer.insert(p, 0)) out.push_back(std::move(f));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(accessUnit(), depacketizeH264(out[0].payloads));
  bool needKey = false;
  EXPECT_EQ(1u, frames.insert(out[0], true, &needKey).size());
  // Next frame loses one packet: nothing comes out of the packet buffer.
  auto second = packets(uint16_t(65530 + first.size()), 4000);
  size_t made = 0;
  for (size_t i = 0; i < second.size(); ++i)
    if (i != 3) made += buffer.insert(second[i], 0).size();
  EXPECT_EQ(0u, made);
  // A delta frame after the gap is not decodable and asks for a key frame.
  auto third = packets(uint16_t(65530 + first.size() + second.size()), 7000);
  third[2].payload[0] = 0x41;
  std::vector<PacketBuffer::Frame> out3;
  for (auto& p : third)
    for (auto& f : buffer.insert(p, 0)) out3.push_back(std::move(f));
  ASSERT_EQ(1u, out3.size());
  EXPECT_TRUE(frames.insert(out3[0], false, &needKey).empty());
  EXPECT_TRUE(needKey);
}

TEST(RtpStages, PacerSpreadsPacketsOverTime) {
  Pacer pacer;
  pacer.setRateBps(800'000);  // 100 bytes per millisecond
  for (int i = 0; i < 20; ++i) pacer.enqueue(std::vector<uint8_t>(1000));
  EXPECT_EQ(200, pacer.queueDelayMs());
  int sent = 0;
  auto count = [&](const std::vector<uint8_t>&) { ++sent; };
  pacer.process(0, count);
  EXPECT_EQ(0, sent);
  pacer.process(50, count);  // 5000 bytes of budget
  EXPECT_EQ(5, sent);
  EXPECT_EQ(150, pacer.queueDelayMs());
  pacer.process(1000, count);  // a late call sends no more than 30 ms worth at once
  EXPECT_EQ(10, sent);
  for (int t = 1005; t <= 1200; t += 5) pacer.process(t, count);
  EXPECT_EQ(20, sent);
}

// A window that nobody reads still holds only its last second: ten minutes of a stream leave no
// more samples behind than one second has, whatever the rate, and the sum is the last second's.
// A silence longer than the window empties it at the next sample.
TEST(RtpStages, OneSecondWindowKeepsOneSecondWhenUnread) {
  struct Case {
    int64_t stepMs;
    int64_t amount;
    size_t samplesPerSecond;
  } cases[] = {{1, 1200, 1000}, {20, 1, 50}, {33, 1, 31}};
  const int64_t tenMinutesMs = 10 * 60 * 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stepMs);
    OneSecondWindow window;
    int64_t t = 0;
    size_t most = 0;
    for (; t < tenMinutesMs; t += c.stepMs) {
      window.add(t, c.amount);
      most = std::max(most, window.samples());
    }
    int64_t last = t - c.stepMs;
    EXPECT_LE(most, c.samplesPerSecond);
    EXPECT_EQ(int64_t(c.samplesPerSecond) * c.amount, window.sum(last));
    window.add(last + 5000, 7);
    EXPECT_EQ(1u, window.samples());
    EXPECT_EQ(7, window.sum(last + 5000));
    EXPECT_EQ(0, window.sum(last + 6000));
  }
}
