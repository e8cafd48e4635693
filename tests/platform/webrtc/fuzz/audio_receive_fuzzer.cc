// Reads arbitrary bytes as an "a=fmtp" value (up to the first newline) followed by RTP packets,
// each preceded by its two-byte length, and plays them through the audio receive path that the
// parameters set up. Whatever arrives, the output is whole frames of the decoder's channels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/webrtc/audio_stages.h"
#include "platform/webrtc/opus_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rtc;
  size_t at = 0;
  while (at < size && data[at] != '\n') ++at;
  std::string fmtp(reinterpret_cast<const char*>(data), at);
  OpusConfig config = opusConfigFromFmtp(fmtp);
  if (config.channels < 1 || config.channels > 2 ||
      config.bitrateBps < OpusConfig::kMinBitrateBps ||
      config.bitrateBps > OpusConfig::kMaxBitrateBps)
    std::abort();
  auto decoder = OpusDecoderFactory().create(SdpCodec{111, "opus", 48000, 2, fmtp, {}});
  if (!decoder) std::abort();
  const int channels = decoder->channels();
  AudioReceiveChannel channel(std::move(decoder));
  std::vector<int16_t> pcm;
  ++at;
  while (at + 2 <= size) {
    size_t length = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    if (auto packet = RtpPacket::parse(data + at, length)) channel.onPacket(*packet, pcm);
    at += length;
    if (pcm.size() % size_t(channels) != 0) std::abort();
    pcm.clear();
  }
  return 0;
}
