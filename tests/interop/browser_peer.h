#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/sdp.h"
#include "tests/interop/browser_harness.h"

namespace interop {

// The browser's RTCPeerConnection on pages/peer.html, driven request by request.
class BrowserPeer {
 public:
  // Skips (with the reason in `error`) when no browser can start.
  bool open(std::string& error) { return harness_.open("peer.html", error); }

  // Sends `request` and waits for the page's answer of the same type; none on a time-out or a
  // page error (see error()).
  std::optional<Json::Value> call(const Json::Value& request);
  std::optional<std::string> offer();
  std::optional<std::string> answer(const std::string& offerSdp);
  bool setAnswer(const std::string& answerSdp);
  // The next event of `type` ("iceState", "channelMessage", ...).
  std::optional<Json::Value> event(const std::string& type);
  std::string error() const;
  BrowserHarness& harness() { return harness_; }

 private:
  BrowserHarness harness_;
};

// How one media section of an answer stands to the same section of its offer; empty when they
// match (kind, mid, rejection and a direction that the offer allows), else what differs.
std::string sectionMismatch(const platform::rtc::SdpMedia& offer,
                            const platform::rtc::SdpMedia& answer);
// The same for whole descriptions: the sections in the same order, one for one.
std::string descriptionMismatch(const std::string& offerSdp, const std::string& answerSdp);

}  // namespace interop
