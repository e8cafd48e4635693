// Feeds arbitrary texts to the reading of another participant's quality broadcast: it must end
// on any text, and what it accepts must write back to a broadcast that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/rtc_quality_broadcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto broadcast =
      RTCQualityBroadcast::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broadcast) return 0;
  (void)broadcast->isValidFrom(broadcast->userId);
  const auto again = RTCQualityBroadcast::parse(broadcast->jsonText());
  if (!again || again->userId != broadcast->userId || again->txQuality != broadcast->txQuality ||
      again->rxQuality != broadcast->rxQuality) {
    std::abort();
  }
  return 0;
}
