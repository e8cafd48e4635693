#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One media or data stream of the multistream room as the server describes it.
struct MidInfo {
  std::optional<int64_t> feedId;       // user id of the stream's publisher
  std::optional<std::string> feedMid;  // the stream's mid at the publisher
  std::optional<std::string> mid;      // its mid on this client's subscriber handle
  std::optional<std::string> type;     // "audio", "video" or "data"
  std::optional<std::string> desc;     // the media target, or the server's description
  std::optional<std::string> ssrc;     // SSRC in the subscriber offer
  int64_t bitrate = 0;                 // announced when publishing; 0 when unset
  bool isActive = false;
  bool isSubScribed = false;

  // The same record, or both publisher-side mids present and equal; no other field counts.
  // Lists of streams are searched and pruned with this.
  bool isEqual(const MidInfo& other) const;
  bool operator==(const MidInfo& other) const { return isEqual(other); }

  // One stream entry of a publisher ("publishers" lists and stream events). Never null; a
  // malformed entry gives a record with nothing set.
  static std::shared_ptr<MidInfo> infoWithStreamDict(const Json::Value& stream);
  // One stream entry of the subscriber handle ("streams" of subscriber replies and events).
  static std::shared_ptr<MidInfo> infoWithFeedStreamDict(const Json::Value& stream);
  // One record per element that is an object, in order; anything else is skipped, and a
  // value that is not an array gives an empty list.
  static std::vector<std::shared_ptr<MidInfo>> infosWithFeedStreamDicts(const Json::Value& streams);
};

using MidInfoList = std::vector<std::shared_ptr<MidInfo>>;

// isEqual over shared records: null pointers equal only each other.
bool midInfoEqual(const std::shared_ptr<MidInfo>& a, const std::shared_ptr<MidInfo>& b);
