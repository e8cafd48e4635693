#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/webrtc/sdp.h"

namespace platform::rtc {

// Encodes one frame of interleaved 16-bit samples at a time into one packet payload.
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual int sampleRateHz() const = 0;
  virtual int channels() const = 0;
  virtual int frameMs() const = 0;
  // Samples per channel in one frame.
  int frameSamples() const { return sampleRateHz() / 1000 * frameMs(); }
  virtual int bitrateBps() const = 0;
  virtual void setBitrateBps(int bps) = 0;
  // The share of packets the receiver reports lost (0 to 1), for in-band loss protection.
  virtual void setPacketLoss(float fraction) = 0;
  // `pcm` holds frameSamples() × channels() samples; false when nothing could be encoded.
  virtual bool encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& payload) = 0;
};

// Turns packet payloads back into interleaved 16-bit samples. Every call appends to `pcm` and
// returns the samples per channel it added, 0 when it could add none.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  virtual int sampleRateHz() const = 0;
  virtual int channels() const = 0;
  virtual int decode(const uint8_t* payload, size_t size, std::vector<int16_t>& pcm) = 0;
  // Stands in for a lost frame of `samples` per channel: the redundancy that `next` (the
  // payload after the loss) carries where it has some, an extrapolation otherwise.
  virtual int recover(const uint8_t* next, size_t size, int samples, std::vector<int16_t>& pcm) = 0;
  // Stands in for a lost frame of `samples` per channel without a later payload.
  virtual int conceal(int samples, std::vector<int16_t>& pcm) = 0;
  // Forgets the stream decoded so far.
  virtual void reset() = 0;
};

// Make the coders for a negotiated codec; none for a codec they do not handle.
class AudioEncoderFactory {
 public:
  virtual ~AudioEncoderFactory() = default;
  // `codec` is the remote description's: its parameters say what the receiver wants.
  virtual std::unique_ptr<AudioEncoder> create(const SdpCodec& codec) = 0;
};

class AudioDecoderFactory {
 public:
  virtual ~AudioDecoderFactory() = default;
  // `codec` is the local description's: its parameters say what this end asked to receive.
  virtual std::unique_ptr<AudioDecoder> create(const SdpCodec& codec) = 0;
};

}  // namespace platform::rtc
