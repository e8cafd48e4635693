/*
 * Builds stream records from the server's JSON and compares them by the publisher-side mid. Both
 * readers pass type and description through mediaTargetForStream, so desc is normalised the same
 * way wherever the entry came from.
 */
#include "signal/mid_info.h"

#include "platform/foundation/json.h"
#include "signal/media_target.h"

bool MidInfo::isEqual(const MidInfo& other) const {
  // Needed for a record without feedMid, which equals itself but no other record.
  if (this == &other) return true;
  return feedMid.has_value() && other.feedMid.has_value() && *feedMid == *other.feedMid;
}

bool midInfoEqual(const std::shared_ptr<MidInfo>& a, const std::shared_ptr<MidInfo>& b) {
  if (!a || !b) return a == b;
  return a->isEqual(*b);
}

std::shared_ptr<MidInfo> MidInfo::infoWithStreamDict(const Json::Value& stream) {
  auto info = std::make_shared<MidInfo>();
  // In a publisher's entry "mid" is the publisher-side mid, so it fills feedMid and leaves mid
  // unset; subscriber entries carry both under separate keys.
  info->feedMid = platform::jsonString(stream, "mid");
  info->type = platform::jsonString(stream, "type");
  info->desc = mediaTargetForStream(info->type, platform::jsonString(stream, "description"));
  info->isActive = platform::jsonBool(stream, "active").value_or(false);
  return info;
}

std::shared_ptr<MidInfo> MidInfo::infoWithFeedStreamDict(const Json::Value& stream) {
  auto info = std::make_shared<MidInfo>();
  info->feedId = platform::jsonInt64(stream, "feed_id");
  info->feedMid = platform::jsonString(stream, "feed_mid");
  info->mid = platform::jsonString(stream, "mid");
  info->type = platform::jsonString(stream, "type");
  info->desc =
      mediaTargetForStream(info->type, platform::jsonString(stream, "feed_stream_description"));
  info->isActive = platform::jsonBool(stream, "active").value_or(false);
  return info;
}

std::vector<std::shared_ptr<MidInfo>> MidInfo::infosWithFeedStreamDicts(
    const Json::Value& streams) {
  std::vector<std::shared_ptr<MidInfo>> out;
  if (!streams.isArray()) return out;
  for (const auto& element : streams) {
    if (element.isObject()) out.push_back(infoWithFeedStreamDict(element));
  }
  return out;
}
