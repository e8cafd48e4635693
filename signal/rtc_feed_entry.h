#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

// One publisher in "subscribe", "unsubscribe" and the subscriber "setup".
struct RtcFeedEntry {
  int64_t id = 0;
  std::vector<std::string> mids;
  bool operator==(const RtcFeedEntry&) const = default;
  Json::Value toJson() const;
};
using RtcFeedList = std::vector<RtcFeedEntry>;
