// Reads arbitrary bytes as an ICMP echo reply in both layouts and as a routing table, and
// checks what each reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "native/icmp_echo.h"
#include "native/lastmile_address.h"

namespace {

// Checks accepted packets again by separate means. An abort is what tells the fuzzer that a rule
// was broken.
void checkReply(std::span<const uint8_t> packet, IcmpReplyLayout layout) {
  const EchoReply reply = parseEchoReply(packet, layout, 0x1234);
  const bool taken = reply.verdict == EchoReplyVerdict::kReply ||
                     reply.verdict == EchoReplyVerdict::kNotReply ||
                     reply.verdict == EchoReplyVerdict::kOwnRequest;
  // These three verdicts are the ones given after length and checksum have passed; other packets
  // promise nothing to check.
  if (!taken) return;
  // A first byte of 0x45 gives 5 * 4 = 20 header bytes.
  const size_t header = layout == IcmpReplyLayout::kIcmpOnly ? 0 : (packet[0] & 0x0f) * 4u;
  if (packet.size() != header + kEchoLength) std::abort();
  if (internetChecksum(packet.subspan(header)) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> packet(data, size);
  checkReply(packet, IcmpReplyLayout::kWithIpHeader);
  checkReply(packet, IcmpReplyLayout::kIcmpOnly);
  // The input has no terminating zero, so the table is passed with its size.
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  for (const auto& gateway : ParseDefaultGateways(table)) {
    // A reported gateway must already be in normalized form.
    if (!IsDottedIPv4(gateway) || NormalizeAddress(gateway) != gateway) std::abort();
  }
  return 0;
}
