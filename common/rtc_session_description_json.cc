/*
 * Converts a session description to and from a JSON object with two text members. Reading yields a
 * null pointer when either member cannot be used, while writing turns an absent serialization
 * result into an empty string.
 */
#include "common/rtc_session_description_json.h"

#include "platform/foundation/json.h"
#include "platform/log/log.h"

std::shared_ptr<RTCSessionDescription> descriptionFromJSONDictionary(
    const Json::Value& dictionary) {
  const std::optional<std::string> typeName = platform::jsonString(dictionary, "type");
  const std::optional<RTCSdpType> type =
      typeName ? RTCSessionDescription::typeForString(*typeName) : std::nullopt;
  std::optional<std::string> sdp = platform::jsonString(dictionary, "sdp");
  if (!type || !sdp) {
    // The name is kept apart from its parsed value so that the log can show an unknown one.
    platform::log::logf(platform::log::Level::Warning,
                        "[RTC] session description JSON without a valid type or sdp (type: %s)",
                        typeName ? typeName->c_str() : "(null)");
    return nullptr;
  }
  return std::make_shared<RTCSessionDescription>(*type, std::move(*sdp));
}

std::string JSONData(const RTCSessionDescription& description) {
  Json::Value object(Json::objectValue);
  object["type"] = RTCSessionDescription::stringForType(description.type());
  object["sdp"] = description.sdp();
  return platform::jsonCompact(object).value_or(std::string());
}
