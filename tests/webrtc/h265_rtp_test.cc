/*
 * Checks the way of an H.265 frame through RTP: the packetizer splits a start-code stream into
 * payloads, the depacketizer turns each payload into a NAL unit or fragment with a parsed header,
 * and the tracker turns that back into a stream with start codes. Small builders at the top make
 * units, aggregates, parameter sets and slices for the tests. The depacketizer is new for each
 * packet, while the tracker remembers parameter sets between calls, so these must pass through it
 * before a key picture that needs them. The last test runs the full path on random frames and
 * compares the result with the input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/webrtc/packetizer_drain.h"
#include "tests/webrtc/sps_builder.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"
#include "webrtc/rtc_base/bit_writer.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::test::LogCapture;

// The size must be at least 2, as the first two bytes become the header. The type sits above the
// lowest bit of the first byte, so 19 gives 0x26; the second byte means layer 0 and the lowest
// temporal id. The fill has no zeros and so cannot form a start code.
Bytes nalu(uint8_t type, size_t size, uint8_t fill = 0xAB) {
  Bytes bytes(size, fill);
  bytes[0] = uint8_t(type << 1);
  bytes[1] = 0x01;
  return bytes;
}

// Also the expected form of a rebuilt stream, since the tracker writes four-byte start codes.
Bytes withStartCodes(const std::vector<Bytes>& nalus) {
  Bytes frame;
  for (const auto& n : nalus) {
    frame.insert(frame.end(), {0, 0, 0, 1});
    frame.insert(frame.end(), n.begin(), n.end());
  }
  return frame;
}

// Draining also checks that the number of packets announced matches the number handed out.
std::vector<RtpPacketToSend> packetize(const Bytes& frame, PayloadSizeLimits limits) {
  RtpPacketizerH265 packetizer(frame, limits, H265PacketizationMode::NonInterleaved);
  return test::DrainPackets(packetizer);
}

// A new depacketizer for each call, so no result can depend on an earlier packet. Empty when the
// payload is refused.
std::optional<ParsedRtpPayload> depacketize(const Bytes& payload) {
  return VideoRtpDepacketizerH265().Parse(CopyOnWriteBuffer(payload));
}

// The reference points into `parsed`, which must outlive it. std::get throws if the header holds
// another codec's type.
const RTPVideoHeaderH265& h265Of(const ParsedRtpPayload& parsed) {
  return std::get<RTPVideoHeaderH265>(parsed.video_header.video_type_header);
}

// Each unit follows its length as two bytes, high byte first: 300 bytes are written as 0x01 0x2C.
// Lengths above 65535 do not fit. Units are taken as they are, so broken ones can be aggregated
// too.
Bytes apOf(const std::vector<Bytes>& nalus) {
  Bytes ap = {uint8_t(kH265Ap << 1), 0x01};
  for (const auto& n : nalus) {
    ap.push_back(uint8_t(n.size() >> 8));
    ap.push_back(uint8_t(n.size()));
    ap.insert(ap.end(), n.begin(), n.end());
  }
  return ap;
}

// A VPS, SPS and PPS with ids 1, 2 and 3 and a 352x288 picture.
std::vector<Bytes> parameterSets() {
  // The id is the top four bits of 0x1C, 0001.
  Bytes vps = {uint8_t(kH265Vps << 1), 0x01, 0x1C, 0xFF};  // id 1
  test::SpsBuilder builder;
  builder.vpsId = 1, builder.spsId = 2, builder.width = 352, builder.height = 288;
  // The builder writes the SPS without a NAL unit header, so the two header bytes go in front.
  Bytes sps = {uint8_t(kH265Sps << 1), 0x01};
  auto body = builder.build();
  sps.insert(sps.end(), body.begin(), body.end());
  Bytes pps = {uint8_t(kH265Pps << 1), 0x01};
  // The PPS's own id comes first, then the id of the SPS it refers to. With the SPS naming VPS 1,
  // the chain is PPS 3, SPS 2, VPS 1.
  auto ids = BitWriter().ue(3).ue(2).u(1, 1).bytes();
  pps.insert(pps.end(), ids.begin(), ids.end());
  // Tests pick the sets by position, so the order VPS, SPS, PPS must stay.
  return {vps, sps, pps};
}

// A slice of `type` whose header names PPS 3.
Bytes sliceWithPps3(uint8_t type, size_t size = 20) {
  Bytes slice = nalu(type, size);
  // The bits are 1, 0, 00100, 1111. The second is there only in key picture types 16 to 23; for
  // other types a reader would take it as part of the id and get 8 instead of 3. The header fills
  // two bytes, so `size` must be at least 4.
  auto header = BitWriter().u(1, 1).u(0, 1).ue(3).u(0xF, 4).bytes();
  std::copy(header.begin(), header.end(), slice.begin() + 2);
  return slice;
}

TEST(H265Packetizer, CapacityDecidesSingleOrFragmented) {
  struct Case {
    std::string name;
    std::vector<size_t> naluSizes;
    PayloadSizeLimits limits;
    std::vector<size_t> payloadSizes;
  };
  // Limits are the maximum, then what the first, the last and a lone packet must leave free. A
  // fragment swaps the two-byte unit header for three bytes: 1300 bytes leave 1298, or 649 in each
  // half. With a lone-packet reduction of 10, 1195 bytes exceed 1190 and are split. In the last
  // case 293 bytes are spread so that the first packet's reduction counts as load: 141 + 10 = 151
  // against 152.
  const Case cases[] = {
      {"1300 bytes at 1200", {1300}, {1200, 0, 0, 0}, {3 + 649, 3 + 649}},
      {"exactly the capacity", {1200}, {1200, 0, 0, 0}, {1200}},
      {"one byte over", {1201}, {1200, 0, 0, 0}, {3 + 599, 3 + 600}},
      {"single-packet reduction", {1195}, {1200, 0, 0, 10}, {3 + 596, 3 + 597}},
      {"first and last reductions",
       {100, 400, 100},
       {300, 10, 20, 0},
       {100, 3 + 199, 3 + 199, 100}},
      {"first unit over its reduced capacity", {295, 50}, {300, 10, 0, 0}, {3 + 141, 3 + 152, 50}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> nalus;
    for (size_t size : c.naluSizes) nalus.push_back(nalu(1, size));
    auto packets = packetize(withStartCodes(nalus), c.limits);
    ASSERT_EQ(packets.size(), c.payloadSizes.size()) << c.name;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].payload.size(), c.payloadSizes[i]) << c.name << " packet " << i;
      // The marker ends the frame, not the unit, so the last fragment of a unit in mid-frame goes
      // without it.
      EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << c.name << " packet " << i;
    }
  }
}

TEST(H265Packetizer, FragmentationUnitHeaders) {
  Bytes idr = nalu(kH265IdrWRadl, 2 + 3000);
  ASSERT_EQ(idr[0], 0x26);
  auto packets = packetize(withStartCodes({idr}), {1200, 0, 0, 0});
  ASSERT_EQ(packets.size(), 3u);
  // The type, 19 or 0x13, stays in the low bits. 0x80 marks the first fragment and 0x40 the last,
  // and the middle one has neither.
  const uint8_t fuHeaders[] = {0x93, 0x13, 0x53};
  size_t carried = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].payload[0], 0x62);
    EXPECT_EQ(packets[i].payload[1], 0x01);
    EXPECT_EQ(packets[i].payload[2], fuHeaders[i]);
    carried += packets[i].payload.size() - 3;
  }
  // The unit's own two header bytes are not sent as fragment data, so 3000 of 3002 bytes are
  // carried.
  EXPECT_EQ(carried, 3000u);

  // F and the top LayerId bit travel in the payload header.
  Bytes layered = nalu(1, 500);
  // 0x02 | 0x81 is 0x83. The payload header keeps the 0x81 and puts type 49 in between, 0x62 |
  // 0x81 = 0xE3, while the fragment header holds only the start bit and type 1.
  layered[0] |= 0x81;
  packets = packetize(withStartCodes({layered}), {200, 0, 0, 0});
  EXPECT_EQ(packets[0].payload[0], 0xE3);
  EXPECT_EQ(packets[0].payload[2], 0x81);
}

TEST(H265Packetizer, SkipsUnitsWithoutHeaderAndFramesWithoutUnits) {
  // Three units: an empty one between two start codes, one of three bytes, and one of a single
  // byte. Only the middle one has a full two-byte header.
  const Bytes frame = {0, 0, 0, 1, 0, 0, 1, 0x02, 0x01, 0xAA, 0, 0, 1, 0x40};
  auto packets = packetize(frame, {1200, 0, 0, 0});
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, (Bytes{0x02, 0x01, 0xAA}));
  EXPECT_TRUE(packetize(Bytes{}, {1200, 0, 0, 0}).empty());
}

TEST(H265Depacketizer, FragmentationUnits) {
  Bytes first = {0x62, 0x01, 0x93, 0x9C, 0x55};  // slice header bits 1, 0, ue 2
  auto parsed = depacketize(first);
  ASSERT_TRUE(parsed);
  // The first fragment gets its unit header back: type 19 from 0x93 gives 0x26, and the three
  // header bytes become two.
  EXPECT_EQ(parsed->video_payload.ToVector(), (Bytes{0x26, 0x01, 0x9C, 0x55}));
  EXPECT_EQ(parsed->video_header.frame_type, VideoFrameType::kVideoFrameKey);
  EXPECT_TRUE(parsed->video_header.is_first_packet_in_frame);
  EXPECT_EQ(parsed->video_header.codec, VideoCodecType::H265);
  EXPECT_EQ(h265Of(*parsed).packetization_type, kH265FU);
  EXPECT_EQ(h265Of(*parsed).nalu_type, 19);
  ASSERT_EQ(h265Of(*parsed).nalus_length, 1u);
  EXPECT_EQ(h265Of(*parsed).nalus[0].pps_id, 2);
  EXPECT_EQ(first[1], 0x01) << "the input stays as it was";

  // Kept as a named buffer, because the check below compares addresses inside it.
  CopyOnWriteBuffer laterPacket(Bytes{0x62, 0x01, 0x02, 0xDE, 0xAD});
  auto later = VideoRtpDepacketizerH265().Parse(laterPacket);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->video_payload.cdata(), laterPacket.cdata() + 3)
      << "later fragments are sliced, not copied";
  EXPECT_EQ(later->video_payload.ToVector(), (Bytes{0xDE, 0xAD}));
  EXPECT_FALSE(later->video_header.is_first_packet_in_frame);
  EXPECT_EQ(later->video_header.frame_type, VideoFrameType::kVideoFrameDelta);
  // The slice header went out with the first fragment, so a later one has no unit to describe.
  EXPECT_EQ(h265Of(*later).nalus_length, 0u);
}

TEST(H265Depacketizer, RefusedPayloads) {
  struct Case {
    std::string name;
    Bytes payload;
    std::string error;
  };
  // Each payload breaks one rule: too short for its headers, a size field cut in half, a size of 9
  // with 2 bytes left, a unit shorter than its own header, or a fragment nested in an aggregate.
  const Case cases[] = {
      {"empty", {}, "Empty payload."},
      {"two-byte FU", {0x62, 0x01}, "FU-A NAL units truncated."},
      {"four-byte AP", {0x60, 0x01, 0x00, 0x02}, "AP header truncated."},
      {"lone size byte",
       {0x60, 0x01, 0x00, 0x02, 0x02, 0x01, 0x00},
       "AP packet with incorrect NALU packet lengths."},
      {"size past the end",
       {0x60, 0x01, 0x00, 0x09, 0x02, 0x01},
       "AP packet with incorrect NALU packet lengths."},
      {"one-byte unit", {0x60, 0x01, 0x00, 0x01, 0x02}, "AP packet too short"},
      {"FU inside an AP",
       {0x60, 0x01, 0x00, 0x03, 0x62, 0x01, 0x80},
       "Unexpected AP or FU received."},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one is that of this payload alone.
    LogCapture log;
    EXPECT_FALSE(depacketize(c.payload)) << c.name;
    EXPECT_EQ(log.count(c.error), 1u) << c.name;
  }
}

TEST(H265Depacketizer, AggregatedParameterSetsAndTheUnitLimit) {
  auto parsed = depacketize(apOf(parameterSets()));
  ASSERT_TRUE(parsed);
  const auto& h265 = h265Of(*parsed);
  EXPECT_EQ(h265.packetization_type, kH265AP);
  EXPECT_EQ(h265.nalu_type, 48);
  // Parameter sets alone, without any picture, already mark the packet as a key frame.
  EXPECT_EQ(parsed->video_header.frame_type, VideoFrameType::kVideoFrameKey);
  // The size comes from the SPS inside the aggregate.
  EXPECT_EQ(parsed->video_header.width, 352);
  EXPECT_EQ(parsed->video_header.height, 288);
  ASSERT_EQ(h265.nalus_length, 3u);
  EXPECT_EQ(h265.nalus[0].vps_id, 1);
  EXPECT_EQ(h265.nalus[1].sps_id, 2);
  EXPECT_EQ(h265.nalus[1].vps_id, 1);
  EXPECT_EQ(h265.nalus[2].pps_id, 3);
  EXPECT_EQ(h265.nalus[2].sps_id, 2);

  // The list holds 10 units; units 11 and 12 are left out with one warning each, and the packet is
  // still accepted.
  std::vector<Bytes> many(12, nalu(1, 4));
  LogCapture log;
  // Assigning replaces what `h265` refers into, so the check below fetches the header anew.
  parsed = depacketize(apOf(many));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(h265Of(*parsed).nalus_length, 10u);
  EXPECT_EQ(log.count("Received packet containing more than 10 NAL units."), 2u);
}

TEST(VpsSpsPpsTracker, KeyPictureWaitsForItsParameterSets) {
  H265VpsSpsPpsTracker tracker;
  const Bytes cra = sliceWithPps3(kH265Cra);
  {
    LogCapture log;
    auto parsed = depacketize(cra);
    ASSERT_TRUE(parsed);
    auto fixed = tracker.CopyAndFixBitstream(parsed->video_payload.cdata(),
                                             parsed->video_payload.size(), &parsed->video_header);
    // The slice names PPS 3, which this tracker has not seen, so it asks for a key frame and
    // returns no data.
    EXPECT_EQ(fixed.action, H265VpsSpsPpsTracker::kRequestKeyframe);
    EXPECT_TRUE(fixed.bitstream.empty());
    EXPECT_EQ(log.count("No PPS with id 3 received"), 1u);
  }
  auto sets = depacketize(apOf(parameterSets()));
  ASSERT_TRUE(sets);
  auto fixed = tracker.CopyAndFixBitstream(sets->video_payload.cdata(), sets->video_payload.size(),
                                           &sets->video_header);
  ASSERT_EQ(fixed.action, H265VpsSpsPpsTracker::kInsert);
  // The aggregate's header and length fields are gone, and each unit has a start code instead.
  Bytes expected;
  for (const auto& n : parameterSets()) {
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), n.begin(), n.end());
  }
  EXPECT_EQ(fixed.bitstream, expected);

  // The same slice passes now, because the tracker has kept the sets from the call before.
  auto parsed = depacketize(cra);
  fixed = tracker.CopyAndFixBitstream(parsed->video_payload.cdata(), parsed->video_payload.size(),
                                      &parsed->video_header);
  EXPECT_EQ(fixed.action, H265VpsSpsPpsTracker::kInsert);
  // A slice carries no picture size. The tracker follows PPS 3 to SPS 2 and writes the size found
  // there into the header it was given.
  EXPECT_EQ(parsed->video_header.width, 352);
  EXPECT_EQ(parsed->video_header.height, 288);
  Bytes withCode = {0, 0, 0, 1};
  withCode.insert(withCode.end(), cra.begin(), cra.end());
  EXPECT_EQ(fixed.bitstream, withCode);
}

TEST(VpsSpsPpsTracker, MissingSetsAndBrokenAggregates) {
  struct Case {
    std::string name;
    std::vector<Bytes> known;  // NAL units sent ahead in one AP
    std::string warning;
  };
  auto sets = parameterSets();
  // With the PPS known, the lookup gets as far as the missing link: first the SPS that the PPS
  // names, then the VPS that the SPS names.
  const Case cases[] = {
      {"no SPS", {sets[0], sets[2]}, "No SPS with id << 2 received"},
      {"no VPS", {sets[1], sets[2]}, "No VPS with id 1 received"},
  };
  for (const auto& c : cases) {
    H265VpsSpsPpsTracker tracker;
    auto ahead = depacketize(apOf(c.known));
    ASSERT_TRUE(ahead) << c.name;
    tracker.CopyAndFixBitstream(ahead->video_payload.cdata(), ahead->video_payload.size(),
                                &ahead->video_header);
    // Opened after the sets were sent, so it counts only what the slice causes.
    LogCapture log;
    auto parsed = depacketize(sliceWithPps3(kH265IdrNLp));
    auto fixed = tracker.CopyAndFixBitstream(parsed->video_payload.cdata(),
                                             parsed->video_payload.size(), &parsed->video_header);
    EXPECT_EQ(fixed.action, H265VpsSpsPpsTracker::kRequestKeyframe) << c.name;
    EXPECT_EQ(log.count(c.warning), 1u) << c.name;
  }

  H265VpsSpsPpsTracker tracker;
  LogCapture log;
  // The depacketizer accepts the bare two-byte unit, and it is the tracker that notices the
  // missing PPS id.
  auto noPps = depacketize({0x26, 0x01});  // IDR whose slice header is missing
  auto fixed = tracker.CopyAndFixBitstream(noPps->video_payload.cdata(),
                                           noPps->video_payload.size(), &noPps->video_header);
  EXPECT_EQ(fixed.action, H265VpsSpsPpsTracker::kRequestKeyframe);
  EXPECT_EQ(log.count("No PPS id in IDR nalu."), 1u);

  // A header that claims an AP the payload does not hold.
  RTPVideoHeader header;
  RTPVideoHeaderH265 h265{};
  h265.packetization_type = kH265AP;
  // Stores a copy, so the type has to be set before this line.
  header.video_type_header = h265;
  // The length field says 8, but a single byte follows.
  const Bytes broken = {0x60, 0x01, 0x00, 0x08, 0x02};
  fixed = tracker.CopyAndFixBitstream(broken.data(), broken.size(), &header);
  EXPECT_EQ(fixed.action, H265VpsSpsPpsTracker::kDrop);
  EXPECT_TRUE(fixed.bitstream.empty());

  // Later fragments pass bare, without any parameter-set check.
  auto later = depacketize({0x62, 0x01, 0x13, 0xDE, 0xAD});
  fixed = tracker.CopyAndFixBitstream(later->video_payload.cdata(), later->video_payload.size(),
                                      &later->video_header);
  EXPECT_EQ(fixed.action, H265VpsSpsPpsTracker::kInsert);
  // No start code either: the first fragment already brought the one for this unit.
  EXPECT_EQ(fixed.bitstream, (Bytes{0xDE, 0xAD}));
}

// Random frames of 1 to 20 NAL units under random limits: every payload within its capacity,
// the marker on the last packet only, and depacketizing plus the tracker give the frame back
// with 4-byte start codes.
TEST(H265RoundTrip, RandomFramesUnderRandomLimits) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20261219);
  // No key picture types, since those would make the tracker ask for parameter sets that this test
  // does not send.
  const uint8_t types[] = {0, 1, 2, 5, 9, 35, 39, 40};
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<int> count(1, 20), size(2, 3000), byte(0, 255);
    std::vector<Bytes> nalus(size_t(count(random)));
    Bytes frame;
    for (auto& n : nalus) {
      n.resize(size_t(size(random)));
      for (auto& b : n) b = uint8_t(byte(random) | 0x04);  // never forms a start code
      // The mask 0x81 varies the top bit and the lowest bit, which the type leaves free, so both
      // must survive fragmentation.
      n[0] = uint8_t(types[byte(random) % sizeof types] << 1 | (byte(random) & 0x81));
      // An odd byte is never zero. A two-byte unit ending in zero would lose that byte to the
      // start code after it.
      n[1] = uint8_t(byte(random) | 1);
      // Start codes of either length.
      if (byte(random) % 2) frame.push_back(0);
      frame.insert(frame.end(), {0, 0, 1});
      frame.insert(frame.end(), n.begin(), n.end());
    }
    PayloadSizeLimits limits;
    // At least 100 less a reduction of at most 50 leaves 50 bytes, enough for a fragment's three
    // header bytes and some data.
    limits.max_payload_len = std::uniform_int_distribution<int>(100, 1500)(random);
    std::uniform_int_distribution<int> reduction(0, 50);
    limits.first_packet_reduction_len = reduction(random);
    limits.last_packet_reduction_len = reduction(random);
    limits.single_packet_reduction_len = reduction(random);

    auto packets = packetize(frame, limits);
    ASSERT_FALSE(packets.empty());
    H265VpsSpsPpsTracker tracker;
    Bytes rebuilt;
    for (size_t i = 0; i < packets.size(); ++i) {
      // The lone packet has to be tested first, as it is also both the first and the last one.
      const int reductionOfThis = packets.size() == 1       ? limits.single_packet_reduction_len
                                  : i == 0                  ? limits.first_packet_reduction_len
                                  : i + 1 == packets.size() ? limits.last_packet_reduction_len
                                                            : 0;
      ASSERT_LE(int(packets[i].payload.size()), limits.max_payload_len - reductionOfThis)
          << "round " << round << " packet " << i;
      ASSERT_EQ(packets[i].marker, i + 1 == packets.size());
      auto parsed = depacketize(packets[i].payload);
      ASSERT_TRUE(parsed);
      auto fixed = tracker.CopyAndFixBitstream(parsed->video_payload.cdata(),
                                               parsed->video_payload.size(), &parsed->video_header);
      ASSERT_EQ(fixed.action, H265VpsSpsPpsTracker::kInsert);
      // Fragments simply join up: the first brings start code and header, the later ones only
      // their bytes.
      rebuilt.insert(rebuilt.end(), fixed.bitstream.begin(), fixed.bitstream.end());
    }
    // Three-byte start codes come back as four, so the comparison is with the units and not with
    // `frame`.
    ASSERT_EQ(rebuilt, withStartCodes(nalus)) << "round " << round;
  }
}

}  // namespace
}  // namespace webrtc
