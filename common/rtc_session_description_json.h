#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "platform/webrtc/rtc_session_description.h"

// The JSON form of a session description: an object with exactly the members "type" (the type
// name, such as "offer" or "answer") and "sdp" (the SDP text).

// A new description from that form; none (with a log line) when "type" is missing or names no
// description type, or "sdp" is missing or not a string.
std::shared_ptr<RTCSessionDescription> descriptionFromJSONDictionary(const Json::Value& dictionary);

// The JSON form of `description` as compact UTF-8 text.
std::string JSONData(const RTCSessionDescription& description);
