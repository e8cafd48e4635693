/*
 * Stores a description's type and text, and parses type names by exact, case-sensitive match, so
 * "Offer" or an empty string yields no type.
 */
#include "platform/webrtc/rtc_session_description.h"

RTCSessionDescription::RTCSessionDescription(RTCSdpType type, std::string sdp)
    : type_(type), sdp_(std::move(sdp)) {}

std::optional<RTCSdpType> RTCSessionDescription::typeForString(const std::string& name) {
  if (name == "offer") return RTCSdpType::Offer;
  if (name == "pranswer") return RTCSdpType::PrAnswer;
  if (name == "answer") return RTCSdpType::Answer;
  if (name == "rollback") return RTCSdpType::Rollback;
  return std::nullopt;
}
