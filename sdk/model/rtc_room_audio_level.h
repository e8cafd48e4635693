/*
 * Holds one participant's volume; the optional id keeps "no id" distinct from id 0.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One participant's audio level.
struct RtcRoomAudioLevel {
  std::optional<int64_t> userID;
  std::optional<std::string> userName;
  int64_t volumeLevel = 0;
};
