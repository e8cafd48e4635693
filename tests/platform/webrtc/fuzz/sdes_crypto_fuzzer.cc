// Reads arbitrary text as an a=crypto attribute; whatever it accepts must carry a whole key
// that reads back the same when written as a line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/webrtc/sdes_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rtc;
  auto crypto = parseSdesCrypto(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!crypto) return 0;
  if (crypto->keySalt.size() != kSrtpKeySaltLength) std::abort();
  auto again =
      parseSdesCrypto("0 AES_CM_128_HMAC_SHA1_80 inline:" + sdesInlineKey(crypto->keySalt));
  if (!again || again->keySalt != crypto->keySalt) std::abort();
  return 0;
}
