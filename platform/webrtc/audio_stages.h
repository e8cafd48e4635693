#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/audio_codec.h"
#include "platform/webrtc/audio_signal.h"
#include "platform/webrtc/rtp_stages.h"

namespace platform::rtc {

// Puts received audio packets back in sequence order. A missing packet is waited for while
// at most kMaxHeld later ones are held; then it counts as lost. A jump of more than
// kMaxGap packets either way is a new start of the stream, not a loss.
class AudioPacketBuffer {
 public:
  static constexpr size_t kMaxHeld = 2;
  static constexpr int64_t kMaxGap = 50;

  struct Entry {
    std::optional<RtpPacket> packet;  // none: lost
  };
  // What can be played now, in order.
  std::vector<Entry> insert(RtpPacket packet);
  void clear();
  // Packets that came after their turn had passed, or twice.
  uint64_t discarded() const { return discarded_; }

 private:
  int64_t unwrap(uint16_t sequence) const;
  void release(std::vector<Entry>& out);

  std::map<int64_t, RtpPacket> held_;  // by unwrapped sequence
  std::optional<int64_t> next_;        // the unwrapped sequence to play next
  std::optional<int64_t> highest_;
  uint64_t discarded_ = 0;
};

// The sending end of an audio stream: the source's frames, their level, and their encoding.
class AudioSendChannel {
 public:
  explicit AudioSendChannel(std::unique_ptr<AudioEncoder> encoder);
  // Encodes the next frame of the source at `volume` (0 gives silence).
  bool encodeNext(double volume, std::vector<uint8_t>& payload);
  // Encodes one frame of recorded mono samples (one per sample of a channel) at `volume`.
  bool encodeFrame(const std::vector<int16_t>& mono, double volume, std::vector<uint8_t>& payload);
  AudioEncoder& encoder() { return *encoder_; }
  // The samples of the last frame encoded, interleaved with the encoder's channels.
  const std::vector<int16_t>& lastFrame() const { return pcm_; }
  // What the last frames measured: the peak level and the last frame's -dBov.
  int inputLevel() const { return meter_.level(); }
  int lastDbov() const { return dbov_; }

 private:
  bool encodePcm(std::vector<uint8_t>& payload);

  std::unique_ptr<AudioEncoder> encoder_;
  ToneSource tone_;
  AudioLevelMeter meter_;
  std::vector<int16_t> pcm_;
  int dbov_ = 127;
};

// The receiving end: packets in order, decoded, losses concealed, the level of what plays.
class AudioReceiveChannel {
 public:
  explicit AudioReceiveChannel(std::unique_ptr<AudioDecoder> decoder);
  // Appends to `pcm` what the packet makes playable (interleaved, decoder().channels()).
  void onPacket(RtpPacket packet, std::vector<int16_t>& pcm);
  // Forgets the stream (a new sender): its order, its decoder state and its level.
  void reset();
  AudioDecoder& decoder() { return *decoder_; }
  int outputLevel() const { return meter_.level(); }
  uint64_t decodedSamples() const { return decodedSamples_; }
  uint64_t concealedSamples() const { return concealedSamples_; }

 private:
  void play(const std::vector<AudioPacketBuffer::Entry>& entries, std::vector<int16_t>& pcm);
  void count(int samples, bool concealed, std::vector<int16_t>& pcm, size_t from);

  std::unique_ptr<AudioDecoder> decoder_;
  AudioPacketBuffer buffer_;
  AudioLevelMeter meter_;
  int lastFrameSamples_ = 960;
  uint64_t decodedSamples_ = 0, concealedSamples_ = 0;
};

}  // namespace platform::rtc
