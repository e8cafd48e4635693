#pragma once

#include <string>

#include "signal/rtc_sdk_version.h"

// The few session settings the signalling channel reads. The session's settings object
// implements it; the channel keeps a shared reference and reads each value when it needs it,
// so a change made after set-up is seen by the next request.
class RtcSignalSettings {
 public:
  virtual ~RtcSignalSettings() = default;

  virtual bool hasAudio() const = 0;
  virtual bool hasVideo() const = 0;
  virtual bool hasRemoteAudio() const = 0;
  virtual bool hasRemoteVideo() const = 0;
  virtual bool isAutoSubscribe() const = 0;
  // Data-channel signalling: only the join, keep-alives, "leave", "destroy" and bypass
  // requests travel over the WebSocket.
  virtual bool enablePruneSignal() const = 0;
  virtual std::string audioCodecName() const = 0;
  // A PEM file of certificate authorities, besides the system's, that the signalling server's
  // certificate may be issued by (a private server); empty for the system's alone.
  virtual std::string signalCaFile() const { return {}; }
  // The SDK version text announced at log-in.
  virtual std::string sdkVersion() const { return rtcSdkVersion(); }
};
