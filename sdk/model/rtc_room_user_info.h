#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A room participant.
struct RtcRoomUserInfo {
  std::optional<int64_t> userID;
  std::optional<std::string> userName;
  std::optional<std::string> attribute;
  int32_t role = 0;            // nothing in the system sets it
  bool remote = false;         // not the local user
  bool remotePushing = false;  // nothing in the system sets it
  bool streaming = false;      // the user is publishing
  bool video = false;          // publishing video
  bool audio = false;          // publishing audio

  RtcRoomUserInfo() = default;
  RtcRoomUserInfo(std::optional<int64_t> userID, std::optional<std::string> userName);
  static RtcRoomUserInfo initWithUserID(std::optional<int64_t> userID,
                                        std::optional<std::string> userName);

  // The record as handed on to others: id, name and the flags. The attribute and the role are
  // per-holder annotations (the session writes a demotion note into `attribute`), so a copy
  // starts without them. The C++ copy constructor, by contrast, copies every field.
  RtcRoomUserInfo copy() const;
};
