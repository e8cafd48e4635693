/*
 * Writes and reads the JSON text that carries a participant's two network grades. A received
 * message passes the cheap checks of parseMessage() before parse() looks at its members. The
 * parsed result can still hold grades out of range or another user's id, so isValidFrom() has to
 * be asked before it is used for a sender.
 */
#include "common/rtc_quality_broadcast.h"

#include "platform/foundation/json.h"

std::string RTCQualityBroadcast::jsonText() const {
  Json::Value object(Json::objectValue);
  object["type"] = 1;
  object["version"] = 100;
  object["userid"] = Json::Int64(userId);
  object["txquality"] = Json::Int64(txQuality);
  object["rxquality"] = Json::Int64(rxQuality);
  return platform::jsonCompact(object).value_or("");
}

std::optional<RTCQualityBroadcast> RTCQualityBroadcast::parse(std::string_view text) {
  const auto object = platform::jsonParse(text);
  if (!object || !object->isObject() || !platform::jsonMember(*object, "version")) {
    return std::nullopt;
  }
  // A missing or non-integer "type" reads as absent, which also differs from 1.
  if (platform::jsonInt64(*object, "type") != 1) return std::nullopt;
  RTCQualityBroadcast broadcast;
  // A member that is missing or not an integer reads as -1, outside every grade's range.
  broadcast.userId = platform::jsonInt64(*object, "userid").value_or(0);
  broadcast.txQuality = platform::jsonInt64(*object, "txquality").value_or(-1);
  broadcast.rxQuality = platform::jsonInt64(*object, "rxquality").value_or(-1);
  return broadcast;
}

std::optional<RTCQualityBroadcast> RTCQualityBroadcast::parseMessage(std::string_view message) {
  if (message.size() > kMaxMessageSize) return std::nullopt;
  const size_t first = message.find_first_not_of(" \t\r\n");
  // The npos test comes first, since an empty or all-blank message has no byte to index.
  if (first == std::string_view::npos || message[first] != '{') return std::nullopt;
  return parse(message);
}

bool RTCQualityBroadcast::hasValidGrades() const {
  return txQuality >= 0 && txQuality <= 5 && rxQuality >= 0 && rxQuality <= 5;
}

bool RTCQualityBroadcast::isValidFrom(int64_t senderId) const {
  return senderId == userId && hasValidGrades();
}
