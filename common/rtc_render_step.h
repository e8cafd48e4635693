#pragma once

#include <cstdint>
#include <iterator>

// Progress of a join towards the first rendered frame; the integers are what
// didNotifyRenderStepEvent carries.
enum RtcRenderStep : int32_t {
  RtcRenderStepInit = 0,
  RtcRenderStepOpened = 1,
  RtcRenderStepUserJoined = 2,
  RtcRenderStepSubscribe = 3,
  RtcRenderStepRsdp = 4,
  RtcRenderStepLsdp = 5,
  RtcRenderStepWebrtcUp = 6,
  RtcRenderStepRender = 7,
};

// "init", "opened", "userjoined", "subscribe", "rsdp", "lsdp", "webrtcup" or "render";
// "unknown" for any other value.
inline const char* rtcRenderStepName(int64_t step) {
  static constexpr const char* kNames[] = {"init", "opened", "userjoined", "subscribe",
                                           "rsdp", "lsdp",   "webrtcup",   "render"};
  static_assert(std::size(kNames) == RtcRenderStepRender + 1);
  return step >= 0 && step < static_cast<int64_t>(std::size(kNames)) ? kNames[step] : "unknown";
}
