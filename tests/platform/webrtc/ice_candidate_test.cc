/*
 * Pins down which candidate lines yield an address and port, and that the line written for a host
 * endpoint parses back to that endpoint.
 */
#include "platform/webrtc/ice_candidate.h"

#include <gtest/gtest.h>

namespace platform::rtc {
namespace {

TEST(IceCandidate, ReadsTheUdpAddressOfTheFirstComponent) {
  struct Case {
    const char* line;
    std::optional<IceEndpoint> expected;
  };
  // The accepted lines show what may vary: the "candidate:" prefix can be absent, the protocol
  // upper case, spaces doubled, the address IPv6. Each rejected line except the empty one spoils a
  // single field, so it exercises one check.
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 50123 typ host generation 0",
       IceEndpoint{"127.0.0.1", 50123}},
      {"842163049 1 UDP 1677729535 203.0.113.7 61234 typ srflx raddr 10.0.0.2 rport 9",
       IceEndpoint{"203.0.113.7", 61234}},
      {"1  1 udp 1 ::1 9 typ host", IceEndpoint{"::1", 9}},
      {"1 2 udp 2122260223 127.0.0.1 50123 typ host", std::nullopt},   // RTCP component
      {"1 1 tcp 2122260223 127.0.0.1 50123 typ host", std::nullopt},   // TCP
      {"1 1 udp 2122260223 host.local 50123 typ host", std::nullopt},  // a name
      {"1 1 udp 2122260223 127.0.0.1 0 typ host", std::nullopt},       // no port
      {"1 1 udp 2122260223 127.0.0.1 65536 typ host", std::nullopt},   // beyond ports
      {"1 1 udp 2122260223 127.0.0.1 5x typ host", std::nullopt},      // not a number
      {"1 1 udp 2122260223 127.0.0.1 50123 host", std::nullopt},       // no "typ"
      {"1 1 udp prio 127.0.0.1 50123 typ host", std::nullopt},         // no priority
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A failed EXPECT_EQ lets the loop go on, so the trace tells which line failed.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseUdpCandidate(c.line), c.expected);
  }
}

TEST(IceCandidate, AHostCandidateLineReadsBack) {
  const IceEndpoint endpoint{"127.0.0.1", 40001};
  EXPECT_EQ(hostCandidateLine(endpoint),
            "1 1 udp 2122260223 127.0.0.1 40001 typ host generation 0");
  // The written line has no "candidate:" prefix, so this relies on the parser taking the bare
  // form.
  EXPECT_EQ(parseUdpCandidate(hostCandidateLine(endpoint)), endpoint);
}

}  // namespace
}  // namespace platform::rtc
