// Reads arbitrary text as an a=candidate value; whatever it accepts must name a port and read
// back the same when written as a host candidate line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webrtc/ice_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rtc;
  auto endpoint = parseUdpCandidate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!endpoint) return 0;
  if (endpoint->port == 0 || endpoint->address.empty()) std::abort();
  auto again = parseUdpCandidate(hostCandidateLine(*endpoint));
  if (!again || !(*again == *endpoint)) std::abort();
  return 0;
}
