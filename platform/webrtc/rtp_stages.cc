/*
 * Carries video over RTP in both directions: NAL units are cut into payloads and packets are
 * written as bytes, and on receipt the bytes are parsed and joined into frames again. Received
 * packets wait by sequence number until a frame has no gaps, then a second stage holds frames back
 * after a loss until a key frame comes, and the payloads are turned back into NAL units. Sending
 * is spaced by a byte budget that grows with time. The classes keep plain state without locks and
 * take the time as an argument, so calls on one object must not overlap.
 */
#include "platform/webrtc/rtp_stages.h"

namespace platform::rtc {

std::vector<uint8_t> RtpPacket::serialize() const {
  std::vector<uint8_t> out;
  bool ext = !extensions.empty();
  out.push_back(uint8_t(0x80 | (ext ? 0x10 : 0)));
  out.push_back(uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7f)));
  out.push_back(uint8_t(sequence >> 8));
  out.push_back(uint8_t(sequence));
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(timestamp >> (8 * i)));
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(ssrc >> (8 * i)));
  if (ext) {
    std::vector<uint8_t> body;
    for (const auto& [id, value] : extensions) {
      // The four-bit id and length fields hold no more than this, so other entries are left out
      // without an error.
      if (id < 1 || id > 14 || value.empty() || value.size() > 16) continue;
      // The length is stored minus one: id 3 with a 4-byte value gives 0x33.
      body.push_back(uint8_t((id << 4) | (value.size() - 1)));
      body.insert(body.end(), value.begin(), value.end());
    }
    while (body.size() % 4) body.push_back(0);
    // 0xBEDE announces one-byte extension headers. The length after it counts 32-bit words, which
    // is why the body was padded first: 5 bytes become 8 and are written as 2.
    out.push_back(0xBE);
    out.push_back(0xDE);
    out.push_back(uint8_t((body.size() / 4) >> 8));
    out.push_back(uint8_t(body.size() / 4));
    out.insert(out.end(), body.begin(), body.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<RtpPacket> RtpPacket::parse(const uint8_t* d, size_t n) {
  // The fixed header reads below, up to d[11], rely on this length check.
  if (n < 12 || (d[0] >> 6) != 2) return std::nullopt;
  RtpPacket p;
  size_t csrc = d[0] & 0x0f;
  bool ext = d[0] & 0x10;
  bool padding = d[0] & 0x20;
  p.marker = d[1] & 0x80;
  p.payloadType = d[1] & 0x7f;
  p.sequence = uint16_t((d[2] << 8) | d[3]);
  p.timestamp = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
  p.ssrc = (uint32_t(d[8]) << 24) | (uint32_t(d[9]) << 16) | (uint32_t(d[10]) << 8) | d[11];
  size_t pos = 12 + csrc * 4;
  if (pos > n) return std::nullopt;
  if (ext) {
    if (pos + 4 > n) return std::nullopt;
    uint16_t profile = uint16_t((d[pos] << 8) | d[pos + 1]);
    size_t len = size_t((d[pos + 2] << 8) | d[pos + 3]) * 4;
    pos += 4;
    if (pos + len > n) return std::nullopt;
    if (profile == 0xBEDE) {
      size_t i = pos, end = pos + len;
      while (i < end) {
        // A zero byte is padding between elements and has no length of its own.
        if (d[i] == 0) {
          ++i;
          continue;
        }
        int id = d[i] >> 4;
        size_t l = (d[i] & 0x0f) + 1;
        // Id 15 or an element that runs past the block ends the extension parsing, but the packet
        // and the elements read so far are kept.
        if (id == 15 || i + 1 + l > end) break;
        p.extensions[id] = std::vector<uint8_t>(d + i + 1, d + i + 1 + l);
        i += 1 + l;
      }
    }
    pos += len;
  }
  size_t end = n;
  if (padding) {
    // The last byte counts the padding including itself, so zero is invalid. Padding may use up
    // the whole payload but may not reach into the headers.
    size_t pad = d[n - 1];
    if (pad == 0 || pos + pad > n) return std::nullopt;
    end -= pad;
  }
  p.payload.assign(d + pos, d + end);
  return p;
}

bool isRtcp(const uint8_t* data, size_t size) {
  // This range equals an RTP second byte with the marker set and payload type 64 to 95, so such
  // RTP packets would be taken for RTCP.
  return size >= 2 && data[1] >= 192 && data[1] <= 223;
}

std::vector<std::vector<uint8_t>> H264Packetizer::packetize(
    const std::vector<std::vector<uint8_t>>& nalus) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& nal : nalus) {
    if (nal.empty()) continue;
    if (nal.size() <= maxPayload_) {
      out.push_back(nal);
      continue;
    }
    uint8_t header = nal[0];
    // The top three bits of the NAL header stay and its type moves to the second byte: 0x65
    // becomes 0x7C followed by 0x05, or 0x85 on the first fragment.
    uint8_t indicator = uint8_t((header & 0xe0) | 28);
    size_t pos = 1;
    // Two bytes go to the fragment headers. With a limit of 1200, a 3000-byte unit loses its
    // header byte and leaves as 1198, 1198 and 603 bytes.
    size_t chunk = maxPayload_ - 2;
    while (pos < nal.size()) {
      size_t n = std::min(chunk, nal.size() - pos);
      std::vector<uint8_t> fu;
      fu.push_back(indicator);
      uint8_t fuHeader = header & 0x1f;
      if (pos == 1) fuHeader |= 0x80;
      if (pos + n == nal.size()) fuHeader |= 0x40;
      fu.push_back(fuHeader);
      fu.insert(fu.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
      out.push_back(std::move(fu));
      pos += n;
    }
  }
  return out;
}

namespace {

constexpr int kStapA = 24, kFuA = 28;

// The NAL units of a single-time aggregation packet, each behind its two-byte size; false when
// a size is zero or runs past the payload.
bool appendAggregated(const std::vector<uint8_t>& payload, std::vector<std::vector<uint8_t>>& out) {
  size_t at = 1;
  if (at >= payload.size()) return false;
  while (at < payload.size()) {
    if (payload.size() - at < 2) return false;
    const size_t size = (size_t(payload[at]) << 8) | payload[at + 1];
    at += 2;
    // Units appended before the bad one stay in `out`; depacketizeH264 throws them away, while
    // h264PacketInfo still looks at them.
    if (size == 0 || size > payload.size() - at) return false;
    out.emplace_back(payload.begin() + ptrdiff_t(at), payload.begin() + ptrdiff_t(at + size));
    at += size;
  }
  return true;
}

bool isKeyPart(int nalType) { return nalType == 5 || nalType == 7; }

}  // namespace

// One inconsistent payload discards the whole frame. A lost middle fragment cannot be noticed
// here, so the payloads must come from a run without gaps, as PacketBuffer hands them out.
std::vector<std::vector<uint8_t>> depacketizeH264(
    const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<std::vector<uint8_t>> nalus;
  std::vector<uint8_t> fu;
  bool inFu = false;
  for (const auto& p : payloads) {
    if (p.empty()) return {};
    int type = p[0] & 0x1f;
    if (type == kFuA) {
      if (p.size() < 2) return {};
      bool start = p[1] & 0x80, end = p[1] & 0x40;
      if (start) {
        if (inFu) return {};
        fu.clear();
        // Rebuilds the NAL header that the packetizer split: 0x7C and 0x85 give 0x65 again.
        fu.push_back(uint8_t((p[0] & 0xe0) | (p[1] & 0x1f)));
        inFu = true;
      } else if (!inFu) {
        return {};
      }
      fu.insert(fu.end(), p.begin() + 2, p.end());
      if (end) {
        nalus.push_back(std::move(fu));
        fu.clear();
        inFu = false;
      }
    } else if (type == kStapA) {
      if (inFu || !appendAggregated(p, nalus)) return {};
    } else {
      if (inFu) return {};
      nalus.push_back(p);
    }
  }
  if (inFu) return {};
  return nalus;
}

void OneSecondWindow::add(int64_t nowMs, int64_t amount) {
  dropOlderThanASecond(nowMs);
  samples_.emplace_back(nowMs, amount);
  sum_ += amount;
}

int64_t OneSecondWindow::sum(int64_t nowMs) {
  dropOlderThanASecond(nowMs);
  return sum_;
}

void OneSecondWindow::dropOlderThanASecond(int64_t nowMs) {
  // A sample exactly 1000 ms old is out: at 5000 the one from 4000 goes and 4001 stays. Only the
  // front is tested, so times must not run backwards.
  while (!samples_.empty() && samples_.front().first <= nowMs - 1000) {
    sum_ -= samples_.front().second;
    samples_.pop_front();
  }
}

void Pacer::process(int64_t nowMs, const std::function<void(const std::vector<uint8_t>&)>& send) {
  // The first call only starts the clock; it earns no budget and sends nothing.
  if (lastMs_ < 0) lastMs_ = nowMs;
  // Bits per second times milliseconds over 8000 gives bytes: 5 ms at 2,000,000 bit/s earns 1250.
  budgetBytes_ += (nowMs - lastMs_) * rateBps_ / 8000;
  lastMs_ = nowMs;
  // At most 30 ms of budget accumulates while idle.
  budgetBytes_ = std::min<int64_t>(budgetBytes_, rateBps_ * 30 / 8000 + 1500);
  // Any positive budget releases a whole packet, so the budget can go below zero and later time
  // pays it back. Waiting for full cover could hold a large packet forever.
  while (!queue_.empty() && budgetBytes_ > 0) {
    budgetBytes_ -= int64_t(queue_.front().size());
    send(queue_.front());
    queue_.pop_front();
  }
  // With nothing left to send, the debt of the last packet is forgiven.
  if (queue_.empty()) budgetBytes_ = std::max<int64_t>(budgetBytes_, 0);
}

int64_t Pacer::queueDelayMs() const {
  int64_t bytes = 0;
  for (const auto& p : queue_) bytes += int64_t(p.size());
  return rateBps_ > 0 ? bytes * 8000 / rateBps_ : 0;
}

VideoPacketInfo h264PacketInfo(const std::vector<uint8_t>& p) {
  VideoPacketInfo info;
  if (p.empty()) return info;
  const int packetType = p[0] & 0x1f;
  const bool fragment = packetType == kFuA;
  info.startsFrame = !fragment || (p.size() > 1 && (p[1] & 0x80));
  if (packetType == kStapA) {
    std::vector<std::vector<uint8_t>> units;
    // The result is ignored on purpose of the scan: units read before a broken size still count.
    // Zero sizes are refused there, so unit[0] exists.
    appendAggregated(p, units);
    for (const auto& unit : units)
      if (isKeyPart(unit[0] & 0x1f)) info.keyParts = 1;
    return info;
  }
  const int type = fragment ? (p.size() > 1 ? p[1] & 0x1f : 0) : packetType;
  if (isKeyPart(type)) info.keyParts = 1;
  return info;
}

std::vector<PacketBuffer::Frame> PacketBuffer::insert(const RtpPacket& packet,
                                                      const VideoPacketInfo& info,
                                                      int64_t arrivalMs) {
  uint32_t unwrapped = packet.sequence;
  if (lastUnwrapped_) {
    // The signed 16-bit difference takes the shorter way round: after 65535, sequence 0 is +1 and
    // not −65535. Late packets get a negative step.
    int32_t delta = int16_t(uint16_t(packet.sequence - uint16_t(*lastUnwrapped_)));
    unwrapped = uint32_t(int64_t(*lastUnwrapped_) + delta);
  } else {
    unwrapped += 1u << 16;  // room for packets that arrive late and earlier in sequence
  }
  if (!lastUnwrapped_ || unwrapped > *lastUnwrapped_) lastUnwrapped_ = unwrapped;
  // emplace keeps the first copy, so a duplicate of a held packet changes nothing.
  packets_.emplace(unwrapped, Entry{packet, info, arrivalMs});
  // Old packets that can no longer complete a frame are dropped.
  while (!packets_.empty() && packets_.begin()->first + 2000 < *lastUnwrapped_)
    packets_.erase(packets_.begin());
  std::vector<Frame> frames;
  // Look for complete frames: a run of packets with one timestamp ending in a marker, whose
  // first packet is preceded by a packet of another timestamp (or is a frame start).
  for (auto it = packets_.begin(); it != packets_.end();) {
    if (!it->second.packet.marker) {
      ++it;
      continue;
    }
    uint32_t ts = it->second.packet.timestamp;
    auto first = it;
    bool complete = true;
    while (true) {
      if (first == packets_.begin()) {
        // Nothing earlier is held; the frame is complete only if its first packet starts it.
        // A packet that carries a whole NAL unit says so wherever it stands in its frame, so
        // after a frame was handed out only the packet right behind it may start the next.
        complete = first->second.info.startsFrame &&
                   (!lastHandedOut_ || first->first == *lastHandedOut_ + 1);
        break;
      }
      auto prev = std::prev(first);
      // A hole in the sequence may hide a packet of this frame, so the frame waits.
      if (prev->first + 1 != first->first) {
        complete = false;
        break;
      }
      if (prev->second.packet.timestamp != ts) break;
      first = prev;
    }
    if (!complete) {
      ++it;
      continue;
    }
    Frame f;
    f.timestamp = ts;
    f.firstSequence = first->second.packet.sequence;
    f.lastSequence = it->second.packet.sequence;
    f.firstArrivalMs = first->second.arrivalMs;
    f.lastArrivalMs = first->second.arrivalMs;
    auto end = std::next(it);
    for (auto x = first; x != end; ++x) {
      f.payloads.push_back(x->second.packet.payload);
      f.infos.push_back(x->second.info);
      f.firstArrivalMs = std::min(f.firstArrivalMs, x->second.arrivalMs);
      f.lastArrivalMs = std::max(f.lastArrivalMs, x->second.arrivalMs);
    }
    frames.push_back(std::move(f));
    lastHandedOut_ = it->first;
    // Everything before the frame goes too, so older incomplete frames are given up and frames
    // leave in sequence order.
    it = packets_.erase(packets_.begin(), end);
  }
  return frames;
}

void PacketBuffer::clear() {
  packets_.clear();
  lastUnwrapped_.reset();
  lastHandedOut_.reset();
}

std::vector<FrameBuffer::Decodable> FrameBuffer::insert(PacketBuffer::Frame frame, bool keyFrame,
                                                        bool* needKeyFrame) {
  std::vector<Decodable> out;
  bool continuous = lastSequence_ && uint16_t(*lastSequence_ + 1) == frame.firstSequence;
  // A frame that begins at or before the last released packet is late or a duplicate; it is
  // dropped without asking for a key frame.
  if (lastSequence_ && int16_t(uint16_t(frame.firstSequence - *lastSequence_)) <= 0) return out;
  if (!continuous && !keyFrame) waitingForKey_ = true;
  if (waitingForKey_ && !keyFrame) {
    // Set for every frame refused while waiting and not reset here, so the caller initialises it.
    if (needKeyFrame) *needKeyFrame = true;
    return out;
  }
  waitingForKey_ = false;
  // A key frame may jump over a gap; continuity is measured from its end onwards.
  lastSequence_ = frame.lastSequence;
  out.push_back(Decodable{std::move(frame), keyFrame});
  return out;
}

void FrameBuffer::clear() {
  lastSequence_.reset();
  waitingForKey_ = true;
}

int networkDownLevel(int64_t r, float& s, int previous) {
  // Zeroing the share makes this result last for one call: at 300 ms, 0.15 gives 2, and the next
  // call without a new share falls through to `previous`.
  if (s >= 0.1f && r < 500) {
    s = 0;
    return r < 100 ? 9 : 2;
  }
  if (r > 4500 || s >= 0.1f) return s >= 0.2f ? 8 : 7;
  if (r >= 3000) return 6;
  if (r >= 2000) return 5;
  if (r >= 1000) return 4;
  if (r >= 500) return 3;
  if (s > 0) return 2;
  if (r < 100) return 0;
  if (r < 200) return 1;
  // From 200 to 499 ms with no frozen share the level stays as it was, which avoids flicker
  // between levels.
  return previous;
}

void FrozenShare::sample(bool windowEmpty) {
  ++samples_;
  if (windowEmpty) ++empty_;
  if (samples_ < 10) return;
  float raw = float(empty_) / 10.0f;
  // The share moves only when the previous round was partly empty: rounds of 0.2 and 0.4 give 0.3.
  // After a round of 0 or 1 the old share stays.
  if (previousRaw_ > 0 && previousRaw_ < 1)
    share_ = (raw > 0 && raw < 1) ? (raw + previousRaw_) / 2 : 0;
  previousRaw_ = raw;
  samples_ = 0;
  empty_ = 0;
}

}  // namespace platform::rtc
