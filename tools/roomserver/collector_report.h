#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>

namespace roomserver {

// One report as the log collector received it.
struct CollectedReport {
  // "[RTC_QUALITY_CONTROL]", "[RTC_SLI]", "[RTC_LOG]" or "[RTC_ANTI_WEAK]".
  std::string tag;
  // The envelope: "env", "appId", "roomId", "timestamp", "userId", "message" and the extra keys.
  Json::Value report;
  // The decoded text, tag and JSON as the client sent them.
  std::string text;
};

// The report in a request target "/collect?message=<Base64>": the Base64 text (standard
// alphabet, padded, not percent-encoded) decodes to a known tag immediately followed by a JSON
// object whose envelope is complete and well typed; the message is a string under "[RTC_LOG]"
// and an object under every other tag. Absent, with the reason in `error`, otherwise.
std::optional<CollectedReport> decodeCollectTarget(std::string_view target, std::string* error);

// Whether the target's path (without its query) is "/collect".
bool isCollectPath(std::string_view target);

}  // namespace roomserver
