#pragma once

#include <json/json.h>

#include <optional>
#include <string>

#include "sdk/model/rtc_live_auido_video_parameters.h"

// A live-transfer (bypass) target. Copies carry every field.
struct LiveServerInfo {
  // The mix layout used when none is given.
  static constexpr const char* kDefaultMixTemplate = "side_by_side_primary_360p_4_3";

  bool isEnable = false;
  std::string url;
  std::string mixTemplate;
  bool isMix = false;
  bool isReocrding = false;
  RtcLiveAuidoVideoParameters avParam;

  LiveServerInfo() = default;
  // An enabled target with the given values.
  LiveServerInfo(std::string url, bool isMix, bool isRecording, std::string mixTemplate);
  static LiveServerInfo initWithUrl(std::string url, bool isMix, bool isRecording,
                                    std::string mixTemplate);

  // The target as the log-in request carries it: {"url", "mix", "mixTemplate"}; absent when
  // there is no URL.
  std::optional<Json::Value> getSignalInfo() const;
};
