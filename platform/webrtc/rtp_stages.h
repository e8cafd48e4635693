#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace platform::rtc {

// One RTP packet with one-byte header extensions.
struct RtpPacket {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::map<int, std::vector<uint8_t>> extensions;  // id 1 to 14
  std::vector<uint8_t> payload;

  std::vector<uint8_t> serialize() const;
  static std::optional<RtpPacket> parse(const uint8_t* data, size_t size);
};

bool isRtcp(const uint8_t* data, size_t size);

// Splits a video access unit (NAL units without start codes) into RTP payloads: one NAL unit
// per packet when it fits, fragmentation units otherwise.
class H264Packetizer {
 public:
  explicit H264Packetizer(size_t maxPayload = 1200) : maxPayload_(maxPayload) {}
  std::vector<std::vector<uint8_t>> packetize(const std::vector<std::vector<uint8_t>>& nalus) const;

 private:
  size_t maxPayload_;
};

// Undoes H264Packetizer for one frame's payloads in sequence order, and the aggregation packets
// (STAP-A) other senders put their small units in; empty on a broken frame.
std::vector<std::vector<uint8_t>> depacketizeH264(
    const std::vector<std::vector<uint8_t>>& payloads);

// What the receive side read from one video packet, kept with it until its frame is assembled.
struct VideoPacketInfo {
  bool startsFrame = false;
  // Marks of the codec's depacketizer from which it tells key frames.
  uint8_t keyParts = 0;
};

// An H.264 payload starts a frame unless it is a later fragment; its key part is an IDR slice
// or a sequence parameter set, alone or among the units of an aggregation packet.
VideoPacketInfo h264PacketInfo(const std::vector<uint8_t>& payload);

// The sum of what was added during the last second (frames, packets, bytes). Samples that
// left the second are dropped when a new one comes as well as when the sum is read, so a
// window that nobody reads holds one second of samples, not the whole call.
class OneSecondWindow {
 public:
  void add(int64_t nowMs, int64_t amount = 1);
  int64_t sum(int64_t nowMs);
  size_t samples() const { return samples_.size(); }

 private:
  void dropOlderThanASecond(int64_t nowMs);

  std::deque<std::pair<int64_t, int64_t>> samples_;  // time, amount
  int64_t sum_ = 0;
};

// Releases queued packets at a pacing rate, in queue order.
class Pacer {
 public:
  void setRateBps(int64_t bps) { rateBps_ = bps; }
  void enqueue(std::vector<uint8_t> packet) { queue_.push_back(std::move(packet)); }
  // Sends what the budget of the elapsed time allows.
  void process(int64_t nowMs, const std::function<void(const std::vector<uint8_t>&)>& send);
  size_t queued() const { return queue_.size(); }
  // How long what is queued takes to leave at the pacing rate.
  int64_t queueDelayMs() const;

 private:
  std::deque<std::vector<uint8_t>> queue_;
  int64_t rateBps_ = 2'000'000;
  int64_t lastMs_ = -1;
  int64_t budgetBytes_ = 0;
};

// Holds received video packets by sequence number and hands out frames whose packets are all
// there (first packet of the timestamp to the marker packet, without gaps).
class PacketBuffer {
 public:
  struct Frame {
    uint32_t timestamp = 0;
    uint16_t firstSequence = 0, lastSequence = 0;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<VideoPacketInfo> infos;  // one per payload
    int64_t firstArrivalMs = 0, lastArrivalMs = 0;
  };
  std::vector<Frame> insert(const RtpPacket& packet, const VideoPacketInfo& info,
                            int64_t arrivalMs);
  // An H.264 packet.
  std::vector<Frame> insert(const RtpPacket& packet, int64_t arrivalMs) {
    return insert(packet, h264PacketInfo(packet.payload), arrivalMs);
  }
  void clear();
  size_t size() const { return packets_.size(); }

 private:
  struct Entry {
    RtpPacket packet;
    VideoPacketInfo info;
    int64_t arrivalMs;
  };
  std::map<uint32_t, Entry> packets_;  // by unwrapped sequence
  std::optional<uint32_t> lastUnwrapped_;
  std::optional<uint32_t> lastHandedOut_;  // the last packet of the last frame handed out
};

// Orders complete frames for decoding: after a missing frame only a key frame is decodable.
class FrameBuffer {
 public:
  struct Decodable {
    PacketBuffer::Frame frame;
    bool keyFrame = false;
  };
  // Returns the frames that can be decoded now, and sets needKeyFrame when a gap was seen.
  std::vector<Decodable> insert(PacketBuffer::Frame frame, bool keyFrame, bool* needKeyFrame);
  void clear();

 private:
  std::optional<uint16_t> lastSequence_;
  bool waitingForKey_ = true;
};

// The network-down level of a received video stream from its round-trip time (ms) and its
// frozen share (0 to 1); `frozenShare` is reset to 0 where the rule says so.
int networkDownLevel(int64_t rttMs, float& frozenShare, int previousLevel);

// The frozen share of recent one-second windows without a completed frame, sampled ten times
// per update.
class FrozenShare {
 public:
  void sample(bool windowEmpty);
  float share() const { return share_; }
  float& shareRef() { return share_; }

 private:
  int samples_ = 0, empty_ = 0;
  float previousRaw_ = 0, share_ = 0;
};

}  // namespace platform::rtc
