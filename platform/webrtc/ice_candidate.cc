#include "platform/webrtc/ice_candidate.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "webrtc/rtc_base/ascii_case.h"

namespace platform::rtc {
namespace {

// A candidate line has eight fields before its extensions; more are not looked at.
constexpr size_t kFieldsRead = 8;
// The priority the descriptions give a host candidate of the first component.
constexpr const char* kHostPriority = "2122260223";

std::vector<std::string_view> leadingFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size() && fields.size() < kFieldsRead) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<uint32_t> number(std::string_view text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A numeric IPv4 or IPv6 address; names (such as mDNS ones) cannot be checked without a
// resolver.
bool isNumericAddress(const std::string& text) {
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

std::optional<IceEndpoint> parseUdpCandidate(std::string_view line) {
  constexpr std::string_view kPrefix = "candidate:";
  if (line.substr(0, kPrefix.size()) == kPrefix) line.remove_prefix(kPrefix.size());
  const auto fields = leadingFields(line);
  if (fields.size() < kFieldsRead || fields[6] != "typ") return std::nullopt;
  const auto component = number(fields[1]);
  const auto port = number(fields[5]);
  if (component != 1u || !webrtc::EqualsIgnoringAsciiCase(fields[2], "udp") || !number(fields[3]) ||
      !port || *port == 0 || *port > 65535)
    return std::nullopt;
  IceEndpoint endpoint{std::string(fields[4]), static_cast<uint16_t>(*port)};
  if (!isNumericAddress(endpoint.address)) return std::nullopt;
  return endpoint;
}

std::string hostCandidateLine(const IceEndpoint& endpoint) {
  return std::string("1 1 udp ") + kHostPriority + " " + endpoint.address + " " +
         std::to_string(endpoint.port) + " typ host generation 0";
}

}  // namespace platform::rtc
