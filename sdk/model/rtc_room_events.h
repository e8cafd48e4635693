#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/model/rtc_room_event_type.h"
#include "sdk/model/rtc_room_user_info.h"

// A room event delivered to the application.
struct RtcRoomEvents {
  int64_t rtcRoomEventType = RtcRoomEventTypeNone;   // an RtcRoomEventType
  std::shared_ptr<RtcRoomUserInfo> rtcRoomUserInfo;  // null for events without a user
  // The level of a live-transfer event, "room" or "anchor"; empty when unset. Write it through
  // setByPassEventLevel so that only those two values are ever stored.
  std::string byPassEventLevel;

  RtcRoomEvents() = default;
  RtcRoomEvents(int64_t type, std::shared_ptr<RtcRoomUserInfo> userInfo);

  // Stores "room" or "anchor"; anything else keeps the previous value and logs
  // "bypass_event level error".
  void setByPassEventLevel(std::string_view level);

  // A copy with the same type, the same user record and the level (set through the setter).
  RtcRoomEvents copy() const;
};
