/*
 * Builds participant records and makes the reduced copy that is handed on to others.
 */
#include "sdk/model/rtc_room_user_info.h"

#include <utility>

RtcRoomUserInfo::RtcRoomUserInfo(std::optional<int64_t> userID, std::optional<std::string> userName)
    : userID(userID), userName(std::move(userName)) {}

RtcRoomUserInfo RtcRoomUserInfo::initWithUserID(std::optional<int64_t> userID,
                                                std::optional<std::string> userName) {
  return RtcRoomUserInfo(userID, std::move(userName));
}

RtcRoomUserInfo RtcRoomUserInfo::copy() const {
  // Fields are carried over one by one, so a new flag needs its own line here or the copy holds
  // its default.
  RtcRoomUserInfo out(userID, userName);
  out.remote = remote;
  out.remotePushing = remotePushing;
  out.streaming = streaming;
  out.video = video;
  out.audio = audio;
  return out;
}
