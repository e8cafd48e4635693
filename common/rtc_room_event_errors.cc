/*
 * Finds the error report of a room event by scanning a constant table, where the first row
 * matching both event type and level wins.
 */
#include "common/rtc_room_event_errors.h"

#include "common/rtc_error_info_code.h"
#include "sdk/model/rtc_room_event_type.h"

namespace {

struct Row {
  int64_t eventType;
  const char* level;  // null: any level
  RoomEventError error;
};

// An event whose name depends on the level has one row per level, with the same code in each.
constexpr Row kRows[] = {
    {RtcRoomEventTypeSessionTimeout,
     nullptr,
     {RtcErrorInfoCodeKeepaliveTimeout, "KEEPALIVE_TIMEOUT"}},
    {RtcRoomEventTypeHangUp, nullptr, {RtcErrorInfoCodeHangUp, "HANG_UP"}},
    {RtcRoomEventTypeBypassFailed,
     "room",
     {RtcErrorInfoCodeLivePublishFail, "ROOM_LIVE_PUBLISH_FAIL"}},
    {RtcRoomEventTypeBypassFailed,
     "anchor",
     {RtcErrorInfoCodeLivePublishFail, "ANCHOR_LIVE_PUBLISH_FAIL"}},
    {RtcRoomEventTypeBypassBroken, "room", {RtcErrorInfoCodeLiveInterrupt, "ROOM_LIVE_INTRERRUPT"}},
    {RtcRoomEventTypeBypassBroken,
     "anchor",
     {RtcErrorInfoCodeLiveInterrupt, "ANCHOR_LIVE_INTRERRUPT"}},
};

}  // namespace

std::optional<RoomEventError> errorForRoomEvent(int64_t eventType, std::string_view bypassLevel) {
  for (const Row& row : kRows) {
    // The null test must come first: comparing a string_view with a null pointer is undefined.
    if (row.eventType == eventType && (row.level == nullptr || bypassLevel == row.level)) {
      // The copied name points to a string literal, so it stays valid after the return.
      return row.error;
    }
  }
  return std::nullopt;
}
