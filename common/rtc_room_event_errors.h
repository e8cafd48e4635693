#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The error-information report that a room event raises, if any: its code and name text.
struct RoomEventError {
  int64_t code;
  const char* name;
};

// The session-level errors among the room events: hang-up, keep-alive time-out and the
// failures of a live transfer, whose name depends on its level ("room" or "anchor"; any
// other level raises nothing).
std::optional<RoomEventError> errorForRoomEvent(int64_t eventType, std::string_view bypassLevel);
