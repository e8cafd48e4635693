/*
 * Builds and copies room events, with the copy's level passing through the same check as a level
 * set directly.
 */
#include "sdk/model/rtc_room_events.h"

#include <utility>

#include "platform/log/log.h"

RtcRoomEvents::RtcRoomEvents(int64_t type, std::shared_ptr<RtcRoomUserInfo> userInfo)
    : rtcRoomEventType(type), rtcRoomUserInfo(std::move(userInfo)) {}

void RtcRoomEvents::setByPassEventLevel(std::string_view level) {
  if (level == "room" || level == "anchor") {
    byPassEventLevel = std::string(level);
    return;
  }
  platform::log::write(platform::log::Level::Error, "bypass_event level error");
}

RtcRoomEvents RtcRoomEvents::copy() const {
  // The user record is shared, not cloned, so later changes to it show in both events.
  RtcRoomEvents out(rtcRoomEventType, rtcRoomUserInfo);
  out.setByPassEventLevel(byPassEventLevel);
  return out;
}
