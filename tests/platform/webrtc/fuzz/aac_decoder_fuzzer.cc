// Reads arbitrary bytes as AAC packets, each preceded by its two-byte length, and decodes them
// with the AAC receive codec. Whatever arrives, each packet gives one packet's samples of both
// channels or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "webrtc/modules/audio_coding/codecs/aac/audio_decoder_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static webrtc::AudioDecoderAac decoder(2, 48000);
  std::vector<int16_t> pcm;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const size_t before = pcm.size();
    const int samples = decoder.DecodeInternal(data + at, length, pcm);
    if (samples != -1 && samples != 2048) std::abort();
    if (pcm.size() - before != (samples > 0 ? size_t(samples) : 0)) std::abort();
    at += length;
  }
  return 0;
}
