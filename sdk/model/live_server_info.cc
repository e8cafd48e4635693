/*
 * Builds live-transfer targets and turns one into the JSON of the log-in request. The recording
 * flag, isEnable and avParam stay in the object and are not written to that JSON.
 */
#include "sdk/model/live_server_info.h"

#include <utility>

LiveServerInfo::LiveServerInfo(std::string url, bool isMix, bool isRecording,
                               std::string mixTemplate)
    : isEnable(true),
      url(std::move(url)),
      mixTemplate(std::move(mixTemplate)),
      isMix(isMix),
      isReocrding(isRecording) {}

LiveServerInfo LiveServerInfo::initWithUrl(std::string url, bool isMix, bool isRecording,
                                           std::string mixTemplate) {
  return LiveServerInfo(std::move(url), isMix, isRecording, std::move(mixTemplate));
}

std::optional<Json::Value> LiveServerInfo::getSignalInfo() const {
  if (url.empty()) return std::nullopt;
  Json::Value info(Json::objectValue);
  info["url"] = url;
  info["mix"] = isMix;
  // The default is filled in only on output, so the mixTemplate field itself stays empty.
  info["mixTemplate"] = mixTemplate.empty() ? std::string(kDefaultMixTemplate) : mixTemplate;
  return info;
}
