/*
 * Recognises address texts and extracts default gateways from a routing table. Reading the file is
 * kept apart from parsing, so the parser works on any text. Each table line is split into fields,
 * its hexadecimal columns are converted, and a line that fails a check is skipped without ending
 * the scan.
 */
#include "native/lastmile_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace {

// A routing table is a few lines per interface; anything larger is not one.
constexpr std::streamsize kMaxRouteTableBytes = 1 << 20;
constexpr uint32_t kRouteUp = 0x1;       // RTF_UP
constexpr uint32_t kRouteGateway = 0x2;  // RTF_GATEWAY

// The fields are views into the line and last only as long as its text. Runs of separators count
// as one, so no field is empty.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t begin = line.find_first_not_of(" \t\r", at);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r", begin), line.size());
    fields.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return fields;
}

// The whole text must be hexadecimal digits without a 0x prefix: "0003" gives 3, while nine digits
// such as "100000000" overflow 32 bits and fail.
bool parseHex(std::string_view text, uint32_t& value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, 16);
  return error == std::errc() && stop == end && !text.empty();
}

// The gateway of a default route that is up, or empty for any other line.
std::string defaultGatewayOf(std::string_view line) {
  enum { kDestination = 1, kGateway = 2, kFlags = 3, kMask = 7, kFieldCount = 8 };
  const auto fields = fieldsOf(line);
  if (fields.size() < kFieldCount) return {};
  uint32_t destination = 0, gateway = 0, flags = 0, mask = 0;
  if (!parseHex(fields[kDestination], destination) || !parseHex(fields[kGateway], gateway) ||
      !parseHex(fields[kFlags], flags) || !parseHex(fields[kMask], mask)) {
    return {};
  }
  if (destination != 0 || mask != 0 || gateway == 0) return {};
  // Both bits are required: flags 0003 pass, 0001 does not.
  if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) return {};
  // The kernel prints the address as the integer it stores in network order.
  in_addr address{};
  // No byte swap is needed: on a little-endian machine the column 04030201 is stored as bytes 01
  // 02 03 04, the order inet_ntop expects.
  address.s_addr = gateway;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace

bool IsDottedIPv4(std::string_view text) {
  if (text.empty() || text == "0.0.0.0") return false;
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
    return false;
  return std::count(text.begin(), text.end(), '.') == 3;
}

std::string NormalizeAddress(std::string_view text) {
  if (IsDottedIPv4(text)) return std::string(text);
  if (text.find(':') == std::string_view::npos) return {};
  // Without a zone find returns npos, and substr then keeps the whole text.
  return std::string(text.substr(0, text.find('%')));
}

std::vector<std::string> ParseDefaultGateways(std::string_view routeTable) {
  std::vector<std::string> gateways;
  size_t at = routeTable.find('\n');  // the first line names the columns
  // A last line without a newline is still parsed, up to the end of the text. A table without any
  // newline yields nothing, and repeated gateways are kept.
  while (at != std::string_view::npos && at < routeTable.size()) {
    const size_t begin = at + 1;
    at = routeTable.find('\n', begin);
    const size_t end = at == std::string_view::npos ? routeTable.size() : at;
    std::string gateway = defaultGatewayOf(routeTable.substr(begin, end - begin));
    if (IsDottedIPv4(gateway)) gateways.push_back(std::move(gateway));
  }
  return gateways;
}

std::vector<std::string> GetDefaultGateways(const std::string& routeTablePath) {
  std::ifstream file(routeTablePath, std::ios::binary);
  if (!file) return {};
  // Files under /proc report a size of zero, so the text is read into a full-size buffer and then
  // cut to the bytes received. Whatever lies beyond 1 MiB is ignored.
  std::string table(static_cast<size_t>(kMaxRouteTableBytes), '\0');
  file.read(table.data(), kMaxRouteTableBytes);
  table.resize(static_cast<size_t>(file.gcount()));
  return ParseDefaultGateways(table);
}
