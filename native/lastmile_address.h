#pragma once

#include <string>
#include <string_view>
#include <vector>

// A non-empty text of digits and exactly three dots that is not "0.0.0.0". The parts between
// the dots are not checked further.
bool IsDottedIPv4(std::string_view text);

// Dotted IPv4 texts unchanged, IPv6 texts cut before their zone ("%..."), anything else empty.
std::string NormalizeAddress(std::string_view text);

// The gateways of the default routes in a Linux routing table (the text of /proc/net/route),
// in table order: dotted IPv4 texts of routes with destination 0.0.0.0/0 that are up and go
// through a gateway.
std::vector<std::string> ParseDefaultGateways(std::string_view routeTable);

// ParseDefaultGateways of the file; empty when it cannot be read.
std::vector<std::string> GetDefaultGateways(const std::string& routeTablePath = "/proc/net/route");
