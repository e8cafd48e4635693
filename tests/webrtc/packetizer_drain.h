#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "webrtc/modules/rtp_rtcp/source/rtp_format.h"

namespace webrtc::test {

// Every packet the packetizer has, checking that it holds as many as it said and no more.
inline std::vector<RtpPacketToSend> DrainPackets(RtpPacketizer& packetizer) {
  std::vector<RtpPacketToSend> packets(packetizer.NumPackets());
  for (auto& packet : packets) EXPECT_TRUE(packetizer.NextPacket(&packet));
  EXPECT_EQ(packetizer.NumPackets(), 0u);
  RtpPacketToSend extra;
  EXPECT_FALSE(packetizer.NextPacket(&extra));
  return packets;
}

}  // namespace webrtc::test
